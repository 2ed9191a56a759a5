// tesk_3d: maps the field amplitude of a solved 3D potential field, slice by
// slice under the field slices' names.
#include "amplitude.h"
#include "csi.h"
#include "sif.h"

namespace {

// Adds every mask and field pair to one stack, then maps once, so Map has the whole volume to work
// from.
int Main(int argc, char** argv) {
  if (argc != 5 && argc != 6) imgio::Error("usage : tesk_3d mask data {limit} BPS TESK");
  int width, height, depth, fieldWidth, fieldHeight, fieldDepth, bps;
  auto masks = imgio::CheckSliceImages(argv[1], "-", &width, &height, &depth, nullptr);
  auto fields = imgio::CheckSliceImages(argv[2], "-", &fieldWidth, &fieldHeight, &fieldDepth, &bps);
  // The loop pairs masks[z] with fields[z] by index and reads both at the mask's size, so all
  // three dimensions must agree.
  if (fieldWidth != width || fieldHeight != height || fieldDepth != depth) imgio::Error("pixel number not match.");
  tesk::Scaling scaling = tesk::ReadScaling(argc, argv);

  // Here bps comes from the field slices; the masks' bit depth is not requested.
  tesk::Stack stack(width, height, (1 << bps) - 1);
  for (int z = 0; z < depth; ++z) {
    auto mask = tesk::ReadMatching(masks[z], width, height, nullptr);
    stack.Add(mask, tesk::ReadMatching(fields[z], width, height, nullptr));
  }
  const std::string out = imgio::OutputStackDirectory(argv[argc - 1]);
  stack.Map(scaling, [&](int z, std::span<const std::uint16_t* const> rows) {
    // Written at scaling.bps, which may differ from the field's own bps.
    imgio::StoreImageFile(out + "/" + imgio::SliceFileName(fields[z], argv[2]), width, height, scaling.bps, rows);
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return imgio::RunTool(Main, argc, argv); }
