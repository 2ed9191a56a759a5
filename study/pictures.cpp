/*
 * Draws a plane of cells as a PNG and a solver's history as an SVG chart. StorePicture works out
 * the whole layout first, paints it on a Canvas of RGB bytes with the small font and the colour
 * tables, and encodes that; StoreConvergence gathers its points and their range first, then
 * appends SVG elements to a string. Both take their round tick values from Ticks and hand the
 * finished bytes to Store, so no output is opened until the content is complete.
 */
#include "pictures.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "output_file.h"

namespace study {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

// A 5 x 7 pixel font: one byte per row, top row first, the low five bits
// the pixels from left (bit 4) to right.  Only what titles and tick labels
// need.
struct Glyph {
  char c;
  std::uint8_t rows[7];
};
// text() searches this table from the start for each character, so the order of entries does not
// matter. In the first row of '1', 0x04 sets bit 2, which is the middle column.
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}}, {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}}, {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}}, {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}},
    {'a', {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F}}, {'b', {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E}},
    {'c', {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E}}, {'d', {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F}},
    {'e', {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E}}, {'f', {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08}},
    {'g', {0x00, 0x00, 0x0F, 0x11, 0x0F, 0x01, 0x0E}}, {'h', {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11}},
    {'i', {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E}}, {'j', {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C}},
    {'k', {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12}}, {'l', {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}}, {'n', {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}},
    {'o', {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E}}, {'p', {0x00, 0x00, 0x1E, 0x11, 0x11, 0x1E, 0x10}},
    {'q', {0x00, 0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01}}, {'r', {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}},
    {'s', {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}}, {'t', {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06}},
    {'u', {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D}}, {'v', {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'w', {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A}}, {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}},
    {'y', {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E}}, {'z', {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F}},
};

// matplotlib's maps sampled at 17 points; linear between them, within 7 of
// 255 of the full tables.
constexpr Rgb kViridis[] = {{68, 1, 84},    {72, 24, 106},  {71, 45, 123},  {66, 64, 134},  {59, 82, 139},
                            {51, 99, 141},  {44, 114, 142}, {38, 130, 142}, {33, 145, 140}, {31, 160, 136},
                            {40, 174, 128}, {63, 188, 115}, {94, 201, 98},  {132, 212, 75}, {173, 220, 48},
                            {216, 226, 25}, {253, 231, 37}};
constexpr Rgb kInferno[] = {{0, 0, 4},      {11, 7, 36},    {33, 12, 74},   {61, 9, 101},   {87, 16, 110},
                            {113, 25, 110}, {138, 34, 106}, {163, 44, 97},  {188, 55, 84},  {210, 70, 68},
                            {228, 90, 49},  {241, 115, 29}, {249, 142, 9},  {252, 172, 17}, {249, 203, 53},
                            {242, 234, 105}, {252, 255, 164}};

constexpr Rgb kWhite{255, 255, 255}, kBlack{0, 0, 0}, kSolidGrey{128, 128, 128}, kDeadGrey{200, 200, 200};

// The colour of value v on a scale from low to high.
Rgb Colour(ColourMap map, double low, double high, double v) {
  // Both tables must keep 17 entries, one more than kSegments, since the interpolation reads entry
  // k + 1.
  const Rgb* table = map == ColourMap::kViridis ? kViridis : kInferno;
  constexpr int kSegments = 16;
  // A scale without extent has no position for v, so the middle colour is used instead of dividing
  // by zero.
  double t = high > low ? (v - low) / (high - low) : 0.5;
  // NaN is replaced before the clamp, which would let it through to the integer conversion below.
  // The result runs from 0 to 16: v = 0.25 on a scale from 0 to 1 gives 4, exactly table entry 4.
  t = std::clamp(std::isnan(t) ? 0.0 : t, 0.0, 1.0) * kSegments;
  // At the top of the scale t is 16; k stops at 15 and f becomes 1, which gives the last entry
  // without reading past it.
  int k = std::min(static_cast<int>(t), kSegments - 1);
  double f = t - k;
  Rgb c;
  for (int i = 0; i < 3; ++i) c[i] = static_cast<std::uint8_t>(std::lround(table[k][i] * (1 - f) + table[k + 1][i] * f));
  return c;
}

class Canvas {
 public:
  // Starts all white. The size is fixed here, so callers must work out the layout first; the
  // product is taken in size_t so that it does not overflow int.
  Canvas(int width, int height) : width_(width), height_(height), rgb_(3 * std::size_t(width) * height, 255) {}

  // Clips to the canvas, so shapes partly or wholly outside are cut off instead of writing out of
  // bounds. The other drawing methods all go through here and rely on it.
  void fill(int x, int y, int w, int h, Rgb c) {
    for (int j = std::max(y, 0); j < std::min(y + h, height_); ++j)
      for (int i = std::max(x, 0); i < std::min(x + w, width_); ++i)
        std::memcpy(&rgb_[3 * (std::size_t(j) * width_ + i)], c.data(), 3);
  }
  // The frame lies one pixel outside the rectangle and leaves its contents uncovered. The top and
  // bottom lines are w + 2 long and so include the corners.
  void frame(int x, int y, int w, int h, Rgb c) {
    fill(x - 1, y - 1, w + 2, 1, c);
    fill(x - 1, y + h, w + 2, 1, c);
    fill(x - 1, y, 1, h, c);
    fill(x + w, y, 1, h, c);
  }
  // Text with its top left corner at (x, y), each font pixel `scale` pixels.
  void text(int x, int y, const std::string& s, int scale, Rgb c) {
    // A character takes five font columns and one blank. One that the font lacks draws nothing but
    // still advances, so the text keeps the width TextWidth gives.
    for (char ch : s) {
      for (const Glyph& g : kFont)
        if (g.c == ch)
          for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
              if (g.rows[row] >> (4 - col) & 1) fill(x + col * scale, y + row * scale, scale, scale, c);
      x += 6 * scale;
    }
  }
  // Leaves out the blank column after the last character: three characters at scale 2 take (18 -
  // 1) * 2 = 34 pixels.
  static int TextWidth(const std::string& s, int scale) { return s.empty() ? 0 : (6 * int(s.size()) - 1) * scale; }

  // The PNG encoding, through libpng's memory writer.
  std::vector<std::uint8_t> png() const {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width_);
    image.height = static_cast<png_uint_32>(height_);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // Without a buffer libpng only reports the size needed; the second call encodes into a buffer
    // of that size. A row stride of 0 means rows packed without padding, as rgb_ holds them.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb_.data(), 0, nullptr)) throw std::bad_alloc();
    std::vector<std::uint8_t> bytes(size);
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgb_.data(), 0, nullptr)) throw std::bad_alloc();
    // The second call sets size to the bytes it wrote, so the vector is cut to the actual
    // encoding.
    bytes.resize(size);
    return bytes;
  }

 private:
  int width_, height_;
  std::vector<std::uint8_t> rgb_;
};

// Round steps (1, 2, 2.5 or 5 times a power of ten) from low to high, four
// to eight of them.
std::vector<double> Ticks(double low, double high) {
  double span = high - low;
  // Written as a negation so that a NaN span also ends here, before the logarithm.
  if (!(span > 0)) return {low};
  // One decade below the span's own, so span / power is about 10 to 100 and the first factor that
  // leaves at most 8 steps is taken. From 0 to 1, power is 0.1: factor 1 gives 10 steps, factor 2
  // gives 5, so the ticks are 0, 0.2 and so on to 1.
  double power = std::pow(10.0, std::floor(std::log10(span)) - 1);
  double step = power;
  for (double factor : {1.0, 2.0, 2.5, 5.0, 10.0, 20.0, 25.0, 50.0})
    if (span / (factor * power) <= 8) {
      step = factor * power;
      break;
    }
  std::vector<double> ticks;
  // The small margins keep a tick that rounding puts just outside either end. Counting in whole k
  // instead of adding up steps keeps the error from growing.
  for (double k = std::ceil(low / step - 1e-9); k * step <= high + 1e-9 * span; ++k)
    ticks.push_back(std::fabs(k) < 1e-12 ? 0.0 : k * step);
  return ticks;
}

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", v);
  return text;
}

// Text for an SVG element's content or attribute.
std::string Escaped(const std::string& text) {
  std::string out;
  // Each input character is looked at once, so the & of an entity just written is not escaped
  // again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

void Store(const std::string& path, const void* bytes, std::size_t size) {
  imgio::OutputFile out(path);
  out.write(bytes, size);
  out.commit();
}

}  // namespace

// Needs a plane with cells in it, as its longer side is a divisor. The title and labels are
// measured before the canvas is made, because its size cannot change afterwards.
void StorePicture(const std::string& path, const Plane& plane, ColourMap map, double low, double high,
                  const std::string& title) {
  constexpr int kFontScale = 2, kMargin = 16, kBarWidth = 20, kGap = 24, kLineHeight = 7 * kFontScale;
  // Whole-number division keeps cells square and equal in size: a longer side of 200 gives 2, one
  // of 600 gives 0, which is raised to 1.
  const int magnification = std::max(1, 512 / std::max(plane.width, plane.height));
  const int imageWidth = plane.width * magnification, imageHeight = plane.height * magnification;
  const int top = kMargin + kLineHeight + 12;
  // The bar is at least 200 pixels high so that the labels of a flat plane do not crowd; this also
  // keeps barHeight - 1, a divisor below, above zero.
  const int barX = kMargin + imageWidth + kGap, barHeight = std::max(imageHeight, 200);
  const std::vector<double> ticks = Ticks(low, high);
  int labelWidth = 0;
  for (double t : ticks) labelWidth = std::max(labelWidth, Canvas::TextWidth(Number(t), kFontScale));
  // The bar is never shorter than the image, so a key placed below the bar clears both.
  const int keyY = top + barHeight + 16;
  const std::string solid = "solid", dead = "pore without current";
  const int keyWidth = 2 * (kLineHeight + 8) + Canvas::TextWidth(solid + "  " + dead, kFontScale) + 16;
  // Wide enough for the widest of three rows: image with bar and labels, title, and key.
  const int width = std::max({barX + kBarWidth + 14 + labelWidth, kMargin + Canvas::TextWidth(title, kFontScale),
                              kMargin + keyWidth}) + kMargin;
  Canvas canvas(width, keyY + kLineHeight + kMargin);

  canvas.text(kMargin, kMargin, title, kFontScale, kBlack);
  for (int y = 0; y < plane.height; ++y)
    for (int x = 0; x < plane.width; ++x) {
      std::size_t i = plane.at(x, y);
      // Only kValue cells have a meaningful value, so the kind is decided before values is read.
      Rgb c = plane.kinds[i] == CellKind::kSolid      ? kSolidGrey
              : plane.kinds[i] == CellKind::kDeadPore ? kDeadGrey
                                                      : Colour(map, low, high, plane.values[i]);
      canvas.fill(kMargin + x * magnification, top + y * magnification, magnification, magnification, c);
    }

  // The bar runs from high at its top to low at its bottom.
  for (int row = 0; row < barHeight; ++row)
    canvas.fill(barX, top + row, kBarWidth, 1, Colour(map, low, high, high - (high - low) * row / (barHeight - 1)));
  canvas.frame(barX, top, kBarWidth, barHeight, kBlack);
  for (double t : ticks) {
    // Uses the same mapping as the bar, so a mark stands beside its own colour: on a scale from 0
    // to 1 with a 200 pixel bar, 0.2 falls 159 rows below the top. On a scale without extent the
    // single tick goes to the top.
    int y = top + static_cast<int>(std::lround(high > low ? (high - t) / (high - low) * (barHeight - 1) : 0));
    canvas.fill(barX + kBarWidth, y, 6, 1, kBlack);
    canvas.text(barX + kBarWidth + 14, y - kLineHeight / 2, Number(t), kFontScale, kBlack);
  }

  int x = kMargin;
  for (auto [colour, label] : {std::pair{kSolidGrey, solid}, std::pair{kDeadGrey, dead}}) {
    canvas.fill(x, keyY, kLineHeight, kLineHeight, colour);
    canvas.frame(x, keyY, kLineHeight, kLineHeight, kBlack);
    x += kLineHeight + 8;
    canvas.text(x, keyY, label, kFontScale, kBlack);
    x += Canvas::TextWidth(label + "  ", kFontScale);
  }
  std::vector<std::uint8_t> png = canvas.png();
  Store(path, png.data(), png.size());
}

// Solid and dead cells are left out, since their zeros would pull the percentile down. The result
// is always above 0, so a scale from 0 up to it has an extent.
double ScaleTop(const Plane& plane) {
  std::vector<float> values;
  for (std::size_t i = 0; i < plane.values.size(); ++i)
    if (plane.kinds[i] == CellKind::kValue) values.push_back(plane.values[i]);
  if (values.empty()) return 1;
  // The index is rounded down: of 1000 values it is 989, which leaves ten at or above the chosen
  // one. nth_element puts the right value there without sorting the rest.
  auto at = values.begin() + static_cast<std::ptrdiff_t>(0.99 * (values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  // When at least 99 in 100 values are 0 the percentile is 0 too, and the largest value serves
  // instead.
  float top = *at > 0 ? *at : *std::max_element(values.begin(), values.end());
  return top > 0 ? top : 1;
}

// Both aims must be positive, because their logarithms place the dashed lines and bound the axis.
// The history may be empty: the axes, aims and legend are still drawn.
void StoreConvergence(const std::string& path, const std::vector<multigrid::Step>& history,
                      const multigrid::SolveOptions& aims, const std::string& title) {
  constexpr int kWidth = 640, kHeight = 400, kLeft = 80, kRight = 20, kTop = 44, kBottom = 56;
  constexpr int kPlotWidth = kWidth - kLeft - kRight, kPlotHeight = kHeight - kTop - kBottom;

  struct Series {
    const char* name;
    const char* colour;
    std::vector<std::pair<int, double>> points;
  };
  Series residual{"relative residual", "#1f77b4", {}}, mismatch{"current mismatch |I0 - I1| / σ", "#d62728", {}},
      estimate{"error estimate of σ", "#2ca02c", {}};
  // Starting from the aims keeps both dashed lines inside the plot whatever the history holds.
  double smallest = std::min(aims.tolerance, aims.accuracy), largest = std::max(aims.tolerance, aims.accuracy);
  // At least 1, as px divides by it.
  int lastIteration = 1;
  for (const multigrid::Step& step : history) {
    double mean = (step.current0 + step.current1) / 2;
    std::pair<Series*, double> values[] = {{&residual, step.residual},
                                           {&mismatch, std::fabs(step.current0 - step.current1) / mean},
                                           {&estimate, step.errorEstimate}};
    // Currents that are both zero make the mismatch 0 / 0, which is NaN and dropped here. Each
    // value is judged alone, so the step's other values still get their points.
    for (auto [series, v] : values)
      if (std::isfinite(v) && v > 0) {
        series->points.push_back({step.iteration, v});
        smallest = std::min(smallest, v);
        largest = std::max(largest, v);
      }
    lastIteration = std::max(lastIteration, step.iteration);
  }
  // The range is widened to whole decades: values from 3e-9 to 2 give -9 to 1. The upper end is at
  // least one decade above the lower, since py divides by their difference.
  const int lowDecade = static_cast<int>(std::floor(std::log10(smallest)));
  const int highDecade = std::max(static_cast<int>(std::ceil(std::log10(largest))), lowDecade + 1);
  auto px = [&](double iteration) { return kLeft + kPlotWidth * iteration / lastIteration; };
  // SVG's y grows downwards, so the highest decade maps to kTop. With decades -9 to 1, a value of
  // 1e-4 lands at 44 + 300 * 5 / 10 = 194.
  auto py = [&](double v) { return kTop + kPlotHeight * (highDecade - std::log10(v)) / (highDecade - lowDecade); };

  std::string svg;
  // One call must format to fewer than 512 characters, as snprintf cuts off the rest. The curves,
  // whose length has no bound, are therefore added point by point.
  auto add = [&svg](const char* format, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, format, values...);
    svg += text;
  };
  add("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n",
      kWidth, kHeight, kWidth, kHeight);
  add("<rect width=\"%d\" height=\"%d\" fill=\"white\"/>\n", kWidth, kHeight);
  add("<text x=\"%d\" y=\"24\" font-size=\"15\">%s</text>\n", kLeft, Escaped(title).c_str());

  // Grid lines and labels: every decade (every second or more when many),
  // round iteration counts.
  const int decadeStep = 1 + (highDecade - lowDecade) / 9;
  for (int d = highDecade; d >= lowDecade; d -= decadeStep) {
    double y = py(std::pow(10.0, d));
    add("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#dddddd\"/>\n", kLeft, y, kLeft + kPlotWidth, y);
    add("<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">10<tspan dy=\"-6\" font-size=\"9\">%d</tspan></text>\n",
        kLeft - 8, y + 4, d);
  }
  for (double t : Ticks(0, lastIteration)) {
    // Iterations are whole numbers, but steps may not be: up to 20 the step is 2.5, and only 0, 5,
    // 10, 15 and 20 are kept.
    if (t != std::floor(t)) continue;
    double x = px(t);
    add("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#dddddd\"/>\n", x, kTop, x, kTop + kPlotHeight);
    add("<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%.0f</text>\n", x, kTop + kPlotHeight + 18, t);
  }
  add("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"black\"/>\n", kLeft, kTop,
      kPlotWidth, kPlotHeight);
  add("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">iteration</text>\n", kLeft + kPlotWidth / 2, kHeight - 14);
  add("<text transform=\"translate(22 %d) rotate(-90)\" text-anchor=\"middle\">relative value</text>\n",
      kTop + kPlotHeight / 2);

  // SVG paints in document order, so the curves added next lie over these lines and the legend
  // over both.
  for (auto [aim, dash] : {std::pair{aims.tolerance, "6 4"}, {aims.accuracy, "2 3"}}) {
    const double y = py(aim);
    add("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#777777\" stroke-dasharray=\"%s\"/>\n", kLeft,
        y, kLeft + kPlotWidth, y, dash);
  }
  for (const Series* series : {&residual, &mismatch, &estimate}) {
    svg += "<polyline fill=\"none\" stroke-width=\"2\" stroke=\"";
    svg += series->colour;
    svg += "\" points=\"";
    for (auto [iteration, v] : series->points) add("%.1f,%.1f ", px(iteration), py(v));
    svg += "\"/>\n";
  }

  // The legend, in the top right corner of the plot.
  const int legendX = kLeft + kPlotWidth - 230, legendY = kTop + 10;
  add("<rect x=\"%d\" y=\"%d\" width=\"222\" height=\"100\" fill=\"white\" stroke=\"#999999\"/>\n", legendX, legendY);
  struct Key {
    const char* name;
    const char* colour;
    const char* dash;
  };
  // The names go into the SVG unescaped, so they must not contain & or <. A dash of "none" draws a
  // solid line.
  const Key keys[] = {{residual.name, residual.colour, "none"},
                      {mismatch.name, mismatch.colour, "none"},
                      {estimate.name, estimate.colour, "none"},
                      {"tolerance", "#777777", "6 4"},
                      {"accuracy", "#777777", "2 3"}};
  for (int k = 0; k < 5; ++k) {
    int y = legendY + 15 + 18 * k;
    add("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2\" stroke-dasharray=\"%s\"/>\n",
        legendX + 8, y, legendX + 36, y, keys[k].colour, keys[k].dash);
    add("<text x=\"%d\" y=\"%d\">%s</text>\n", legendX + 44, y + 4, keys[k].name);
  }
  svg += "</svg>\n";
  Store(path, svg.data(), svg.size());
}

}  // namespace study
