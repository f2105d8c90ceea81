// Tiles per second of blending and overviews on one core (Google Benchmark runs each on one thread;
// tools/bench.sh pins the program to one core), each against its floor: the same decodes and the
// one encode made straight through libspng and libjpeg-turbo, with nothing in between.
//   floor_blend_png      decode two 256 x 256 PNG tiles, encode one PNG
//   blend_png            an overlay PNG with transparency over an opaque base PNG
//   floor_overview_png   decode four PNG tiles, encode one PNG
//   overview_png         a parent PNG from four PNG children
//   floor_overview_jpeg  decode four JPEG tiles, encode one JPEG (quality 85)
//   overview_jpeg        a parent JPEG from four JPEG children
// The blends and overviews are made as the engine's threads make them, tile after tile on one
// TileMaker (imaging/compose.h). The floors decode into one buffer kept from tile to tile, as the
// engine does, and encode with the engine's settings (zlib level 6 and libspng's choice of filters;
// JPEG 4:2:0 with the accurate DCT both ways).
// The tiles look like map tiles: flat areas, roads and edges on an opaque base (20 to 40 KB as
// PNG); the overlay is mostly transparent with translucent areas and opaque lines.
#include <benchmark/benchmark.h>
#include <spng.h>
#include <turbojpeg.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "bench/benchdata.h"
#include "imaging/compose.h"
#include "imaging/image.h"

using namespace gemftools;

namespace {

constexpr uint32_t SIDE = 256;
using Bytes = std::vector<uint8_t>;
using bench::basetile;
using bench::overlaytile;

Bytes encoded(const Image& img, const EncodeSettings& s) {
  ImageResult<Bytes> r = encodeimage(img, s);
  if (!std::holds_alternative<Bytes>(r)) {
    std::fprintf(stderr, "cannot encode a test tile\n");
    std::exit(1);
  }
  return std::get<Bytes>(r);
}

// The floor's codec calls, made as the library makes them (same formats, limits, compression).
void spngdecode(std::span<const uint8_t> png, std::vector<uint8_t>& out) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  size_t size = 0;
  spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
  out.resize(size);
  if (spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) std::abort();
  spng_ctx_free(ctx);
}

size_t spngencode(const std::vector<uint8_t>& pixels, uint8_t colourtype) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 6);
  spng_ihdr ihdr{};
  ihdr.width = ihdr.height = SIDE;
  ihdr.bit_depth = 8;
  ihdr.color_type = colourtype;
  spng_set_ihdr(ctx, &ihdr);
  if (spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
    std::abort();
  size_t n = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx, &n, &err);
  std::free(buf);
  spng_ctx_free(ctx);
  return n;
}

std::vector<uint8_t> rgbof(const Image& img) {
  std::vector<uint8_t> rgb(size_t{SIDE} * SIDE * 3);
  for (size_t i = 0, j = 0; i < img.rgba.size(); i += 4, j += 3)
    std::memcpy(&rgb[j], &img.rgba[i], 3);
  return rgb;
}

struct Tiles {
  Bytes overlay, base;
  std::vector<uint8_t> blendedrgb;  // what a blend encodes: the composite, opaque
  std::array<Bytes, 4> children, jpegchildren;
  std::vector<uint8_t> parentrgb;  // what an overview encodes: the parent, opaque
  Image parent;
};

const Tiles& tiles() {
  static const Tiles t = [] {
    Tiles r;
    Image over = overlaytile(1), under = basetile(2);
    r.overlay = encoded(over, {});
    r.base = encoded(under, {});
    r.blendedrgb = rgbof(std::get<Image>(composite(over, under)));
    std::array<Image, 4> kids;
    for (uint32_t i = 0; i < 4; i++) {
      kids[i] = basetile(10 + i);
      r.children[i] = encoded(kids[i], {});
      r.jpegchildren[i] = encoded(kids[i], {ImageFormat::jpeg, 85, true});
    }
    r.parent = std::get<Image>(overviewimage({&kids[0], &kids[1], &kids[2], &kids[3]}));
    r.parentrgb = rgbof(r.parent);
    std::fprintf(stderr,
                 "tiles: overlay %zu bytes, base %zu, children %zu %zu %zu %zu (JPEG %zu)\n",
                 r.overlay.size(), r.base.size(), r.children[0].size(), r.children[1].size(),
                 r.children[2].size(), r.children[3].size(), r.jpegchildren[0].size());
    return r;
  }();
  return t;
}

void tilerate(benchmark::State& state) {
  state.counters["tiles/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void floor_blend_png(benchmark::State& state) {
  const Tiles& t = tiles();
  std::vector<uint8_t> pixels;
  for (auto _ : state) {
    spngdecode(t.overlay, pixels);
    benchmark::DoNotOptimize(pixels.data());
    spngdecode(t.base, pixels);
    benchmark::DoNotOptimize(pixels.data());
    benchmark::DoNotOptimize(spngencode(t.blendedrgb, SPNG_COLOR_TYPE_TRUECOLOR));
  }
  tilerate(state);
}
BENCHMARK(floor_blend_png)->Unit(benchmark::kMillisecond);

void blend_png(benchmark::State& state) {
  const Tiles& t = tiles();
  TileMaker maker;
  BlendOutcome out;
  for (auto _ : state) {
    if (!maker.blend(t.overlay, t.base, {}, out) || !out.blended) state.SkipWithError("no blend");
    benchmark::DoNotOptimize(out.bytes.data());
  }
  tilerate(state);
}
BENCHMARK(blend_png)->Unit(benchmark::kMillisecond);

void floor_overview_png(benchmark::State& state) {
  const Tiles& t = tiles();
  std::vector<uint8_t> pixels;
  for (auto _ : state) {
    for (const Bytes& c : t.children) {
      spngdecode(c, pixels);
      benchmark::DoNotOptimize(pixels.data());
    }
    benchmark::DoNotOptimize(spngencode(t.parentrgb, SPNG_COLOR_TYPE_TRUECOLOR));
  }
  tilerate(state);
}
BENCHMARK(floor_overview_png)->Unit(benchmark::kMillisecond);

std::array<std::span<const uint8_t>, 4> spans(const std::array<Bytes, 4>& b) {
  return {b[0], b[1], b[2], b[3]};
}

void overviews(benchmark::State& state, const std::array<Bytes, 4>& children) {
  TileMaker maker;
  Bytes out;
  for (auto _ : state) {
    if (!maker.overview(spans(children), 85, out)) state.SkipWithError("no overview");
    benchmark::DoNotOptimize(out.data());
  }
  tilerate(state);
}

void overview_png(benchmark::State& state) { overviews(state, tiles().children); }
BENCHMARK(overview_png)->Unit(benchmark::kMillisecond);

void floor_overview_jpeg(benchmark::State& state) {
  const Tiles& t = tiles();
  tjhandle dec = tjInitDecompress(), enc = tjInitCompress();
  std::vector<uint8_t> pixels(size_t{SIDE} * SIDE * 4);
  const unsigned long room = tjBufSize(SIDE, SIDE, TJSAMP_420);
  unsigned char* buf = tjAlloc(static_cast<int>(room));
  for (auto _ : state) {
    for (const Bytes& c : t.jpegchildren)
      if (tjDecompress2(dec, c.data(), c.size(), pixels.data(), SIDE, 0, SIDE, TJPF_RGBA,
                        TJFLAG_ACCURATEDCT) != 0)
        std::abort();
    unsigned long n = room;
    if (tjCompress2(enc, t.parent.rgba.data(), SIDE, 0, SIDE, TJPF_RGBA, &buf, &n, TJSAMP_420, 85,
                    TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC) != 0)
      std::abort();
    benchmark::DoNotOptimize(n);
  }
  tjFree(buf);
  tjDestroy(dec);
  tjDestroy(enc);
  tilerate(state);
}
BENCHMARK(floor_overview_jpeg)->Unit(benchmark::kMillisecond);

void overview_jpeg(benchmark::State& state) { overviews(state, tiles().jpegchildren); }
BENCHMARK(overview_jpeg)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
