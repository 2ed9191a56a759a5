// tesk_2d: maps the field amplitude of a solved 2D potential field.
#include "amplitude.h"
#include "sif.h"

namespace {

// Reads the field against the mask's size, then maps the pair as a one-slice stack.
int Main(int argc, char** argv) {
  if (argc != 5 && argc != 6) imgio::Error("usage : tesk_2d mask data {limit} BPS TESK");
  int width, height, bps;
  imgio::Buffer<std::uint16_t> mask;
  imgio::ReadImageFile(argv[1], &width, &height, nullptr, &mask);
  auto field = tesk::ReadMatching(argv[2], width, height, &bps);
  tesk::Scaling scaling = tesk::ReadScaling(argc, argv);

  // With bps = 8 this passes 255, the largest value 8 bits can hold.
  tesk::Stack stack(width, height, (1 << bps) - 1);
  stack.Add(mask, std::move(field));
  stack.Map(scaling, [&](int, std::span<const std::uint16_t* const> rows) {
    // The optional limit moves the output path from argv[4] to argv[5]; argc - 1 finds both.
    imgio::StoreImageFile(argv[argc - 1], width, height, scaling.bps, rows);
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
