/* The libtiff side of bench/lzw_speed.py, built by it with cc.
 *
 *   lzw_speed_libtiff decode FILE REPS      every strip decoded into one buffer
 *   lzw_speed_libtiff encode FILE OUT REPS  FILE's 8-bit image stored as LZW
 *
 * Prints the CPU seconds of each repetition, one a line: open, decode or encode,
 * close; the image is read into memory before the encode timing starts. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <tiffio.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

static void fail(const char *what) {
  fprintf(stderr, "lzw_speed_libtiff: %s\n", what);
  exit(1);
}

/* Every strip of `path`, decoded back to back; returns the decoded bytes. */
static tsize_t decode(const char *path, unsigned char *into) {
  TIFF *tif = TIFFOpen(path, "r");
  if (!tif) fail("cannot open");
  tsize_t total = 0;
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
    tsize_t n = TIFFReadEncodedStrip(tif, s, into + total, (tsize_t)-1);
    if (n < 0) fail("bad strip");
    total += n;
  }
  TIFFClose(tif);
  return total;
}

int main(int argc, char **argv) {
  if (argc < 4) fail("usage: decode FILE REPS | encode FILE OUT REPS");
  TIFF *tif = TIFFOpen(argv[2], "r");
  if (!tif) fail("cannot open");
  uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFClose(tif);
  unsigned char *image = malloc((size_t)width * height + 65536);
  if (!image) fail("no memory");
  if (strcmp(argv[1], "decode") == 0) {
    for (int r = atoi(argv[3]); r > 0; --r) {
      double start = now();
      decode(argv[2], image);
      printf("%.6f\n", now() - start);
    }
    return 0;
  }
  if (argc < 5) fail("usage: encode FILE OUT REPS");
  decode(argv[2], image);
  /* The strips the suite's writer makes: as many rows as fit in 8192 bytes. */
  uint32_t rowsPerStrip = width <= 8192 ? 8192 / width : 1;
  for (int r = atoi(argv[4]); r > 0; --r) {
    double start = now();
    TIFF *out = TIFFOpen(argv[3], "w");
    if (!out) fail("cannot create");
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    for (uint32_t y = 0, s = 0; y < height; y += rowsPerStrip, ++s) {
      uint32_t rows = height - y < rowsPerStrip ? height - y : rowsPerStrip;
      if (TIFFWriteEncodedStrip(out, s, image + (size_t)y * width, (tsize_t)rows * width) < 0) fail("write");
    }
    TIFFClose(out);
    printf("%.6f\n", now() - start);
  }
  return 0;
}
