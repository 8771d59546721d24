// Throughput of the scanline encoder: a photograph-like picture (neighbours
// nearly always differ: long dump packets) and a render-like one (large flat
// areas: runs) at every size of the table, 12-bit samples, and the real
// photograph (many short packets), written through the writer's open,
// scanline function and close to a sink that discards the bytes, so that
// what is measured is the encoder and the stream buffer, not a disk. Before
// a picture is timed, it is written once to a file that a plain packet
// walker reads back pixel for pixel. memcpy of the same pixel bytes is the
// yardstick.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_images.h"
#include "kx_host.h"
#include "kx_test_hooks.h"
#include "pxr.h"

namespace {

using kxbench::add;
using kxbench::kChannels;
using kxbench::name;
using kxbench::Size;
using Bytes = std::vector<uint8_t>;

// Channel planes of a whole picture, one sample type.
template <typename T>
struct Image {
    int width, height;
    std::vector<T> planes[kChannels];
    explicit Image(Size s) : width(s.width), height(s.height) {
        for (auto &p : planes) p.resize(size_t(width) * size_t(height));
    }
    T *row(int c, int y) { return planes[c].data() + size_t(y) * size_t(width); }
    size_t sample_count() const { return size_t(width) * size_t(height) * kChannels; }
};

template <typename T>
Image<T> photograph(Size s, unsigned max) {
    Image<T> img(s);
    kxbench::photograph(s.width, s.height, max,
                        [&](int x, int y, int c, unsigned v) { img.row(c, y)[x] = T(v); });
    return img;
}

Image<uint8_t> render(Size s) {
    Image<uint8_t> img(s);
    kxbench::render(s.width, s.height, [&](int x, int y, int c, uint8_t v) { img.row(c, y)[x] = v; });
    return img;
}

// The real photograph as planes; empty (0 x 0) when it is missing.
Image<uint8_t> real() {
    const kxbench::Photo &p = kxbench::the_photograph();
    Image<uint8_t> img({p.width, p.height});
    for (size_t i = 0; i < p.rgb.size(); ++i) img.planes[i % kChannels][i / kChannels] = p.rgb[i];
    return img;
}

// One whole picture through the writer; false when any step failed.
template <typename T>
bool encode(Image<T> &img, int bits, const char *path) {
    image_info *ii = KX_new_info();
    if (!ii) return false;
    ii->image_window = {0, img.width - 1, 0, img.height - 1};
    ii->chan_width = ii->matte_width = bits;
    auto *obj = static_cast<image_object *>(calloc(1, sizeof(image_object)));
    if (!obj) return false;
    obj->key = "pxr";
    obj->name = path;
    obj->name_is_path = 1;
    obj->image_count = 1;
    obj->info = ii;
    bool ok = TAV_pxr_w_open(obj) == 1;
    for (int y = 0; ok && y < img.height; ++y) {
        void *rows[kChannels] = {img.row(0, y), img.row(1, y), img.row(2, y)};
        ok = obj->scan_func(*obj->data, y, rows) == 0;
    }
    if (ok) return obj->close_func(obj) == 1;  // releases the object and the info
    tav__free_obj(obj);
    return false;
}

// A stored scanline as the file holds it: 12-bit samples most significant
// byte first.
template <typename T>
Bytes stored_line(Image<T> &img, int y) {
    Bytes line;
    for (int x = 0; x < img.width; ++x)
        for (int c = 0; c < kChannels; ++c) {
            const T v = img.row(c, y)[x];
            if (sizeof(T) == 2) line.push_back(uint8_t(v >> 8));
            line.push_back(uint8_t(v));
        }
    return line;
}

// Reads the tile data as a reader would, knowing only the layout: a head
// byte that was the last byte of its block is padding, a skip goes on at the
// next boundary. Empty when every scanline comes back as it went in.
template <typename T>
std::string walk_tile(const Bytes &f, Image<T> &img) {
    constexpr size_t kBlock = 8192;
    const size_t pb = kChannels * sizeof(T);
    const size_t line_bytes = size_t(img.width) * pb;
    if (f.size() < kBlock || f.size() % kBlock) return "the file is not whole blocks";
    size_t pos = kBlock;
    auto take = [&](size_t n, Bytes *to) {
        if (f.size() - pos < n) return false;
        if (to) to->insert(to->end(), f.begin() + long(pos), f.begin() + long(pos + n));
        pos += n;
        return true;
    };
    for (int y = 0; y < img.height; ++y) {
        Bytes line;
        while (line.size() < line_bytes) {
            if (pos + 2 > f.size()) return "the tile ends in scanline " + std::to_string(y);
            const uint8_t a = f[pos++];
            if (pos % kBlock == 0) continue;
            const uint8_t b = f[pos++];
            if (pos % kBlock == 0) continue;
            const int kind = b >> 4, count = (a | (b & 0x0F) << 8) + 1;
            if (kind == 0) {
                pos = (pos / kBlock + 1) * kBlock;
            } else if (kind == 1) {
                if (!take(size_t(count) * pb, &line)) return "a dump runs past the end";
            } else if (kind == 2) {
                for (int i = 0; i < count; ++i) {
                    Bytes entry;
                    if (!take(1 + pb, &entry)) return "a run runs past the end";
                    for (int r = 0; r <= entry[0]; ++r)
                        line.insert(line.end(), entry.begin() + 1, entry.end());
                }
            } else {
                return "a packet of kind " + std::to_string(kind);
            }
        }
        if (line != stored_line(img, y)) return "scanline " + std::to_string(y) + " differs";
    }
    return {};
}

// The check before timing; empty when the picture comes back whole.
template <typename T>
std::string check(Image<T> &img, int bits) {
    const std::string path = kxbench::scratch("pxr_encode_bench", "check.pic");
    if (!encode(img, bits, path.c_str())) return "the writer failed";
    Bytes f;
    if (FILE *in = fopen(path.c_str(), "rb")) {
        uint8_t buf[1 << 16];
        for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) f.insert(f.end(), buf, buf + n);
        fclose(in);
    }
    unlink(path.c_str());
    return walk_tile(f, img);
}

template <typename T>
void run(benchmark::State &state, Image<T> &img, int bits) {
    ERR_set_quiet(1);
    if (!kxbench::have_picture(state, img.width)) return;
    static std::map<const void *, std::string> checked;
    if (!checked.count(&img)) checked[&img] = check(img, bits);
    if (!checked[&img].empty()) {
        state.SkipWithError(checked[&img].c_str());
        return;
    }
    for (auto _ : state)
        if (!encode(img, bits, "/dev/null")) state.SkipWithError("the writer failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.sample_count() * sizeof(T)));
}

// The same pixel bytes copied once, one scanline at a time.
void memcpy_rows(benchmark::State &state, Image<uint8_t> &img) {
    if (!kxbench::have_picture(state, img.width)) return;
    std::vector<uint8_t> line(size_t(img.width) * kChannels);
    for (auto _ : state) {
        for (int y = 0; y < img.height; ++y)
            for (int c = 0; c < kChannels; ++c)
                memcpy(line.data() + size_t(c) * size_t(img.width), img.row(c, y), size_t(img.width));
        benchmark::DoNotOptimize(line.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.sample_count()));
}

// Pictures are made when a benchmark first needs them and kept.
template <typename T, typename Make>
Image<T> &kept(const std::string &key, Make make) {
    static std::map<std::string, Image<T>> images;
    auto it = images.find(key);
    if (it == images.end()) it = images.emplace(key, make()).first;
    return it->second;
}

void register_all() {
    for (Size s : kxbench::kSizes) {
        auto photo8 = [s]() -> Image<uint8_t> & {
            return kept<uint8_t>(name("photo", s), [s] { return photograph<uint8_t>(s, 255); });
        };
        add(name("BM_EncodePhotograph8", s), [photo8](benchmark::State &st) { run(st, photo8(), 8); });
        add(name("BM_EncodeRender8", s), [s](benchmark::State &st) {
            run(st, kept<uint8_t>(name("render", s), [s] { return render(s); }), 8);
        });
        add(name("BM_MemcpySameBytes", s), [photo8](benchmark::State &st) { memcpy_rows(st, photo8()); });
    }
    const Size big{4096, 4096};
    add(name("BM_EncodePhotograph12", big), [big](benchmark::State &st) {
        run(st, kept<uint16_t>("photo12", [big] { return photograph<uint16_t>(big, 4095); }), 12);
    });
    const kxbench::Photo &p = kxbench::the_photograph();
    const Size real_size{p.width, p.height};
    auto photo = []() -> Image<uint8_t> & { return kept<uint8_t>("real", real); };
    add(name("BM_EncodeRealPhotograph8", real_size), [photo](benchmark::State &st) { run(st, photo(), 8); });
    add(name("BM_MemcpySameBytes", real_size), [photo](benchmark::State &st) { memcpy_rows(st, photo()); });
}

}  // namespace

int main(int argc, char **argv) {
    return kxbench::run_main(argc, argv, register_all);
}
