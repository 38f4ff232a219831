/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "finger.h"

#include "bmp.h"
#include "kvtapi_sizes.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace kvtsim {
namespace {

constexpr int kOutMax = KT_FEATURE_BYTES; // == KT_TEMPLATE_BYTES: one bound for both
static_assert(KT_FEATURE_BYTES == KT_TEMPLATE_BYTES, "one bound for features and templates");
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
const char kFeatureMagic[4] = {'K', 'V', 'F', '1'};
const char kTemplateMagic[4] = {'K', 'V', 'T', '1'};

// Passing an earlier result as `h` continues that hash, which is how pixel_digest chains rows and
// images.
uint64_t fnv1a(const void *data, size_t n, uint64_t h = kFnvBasis)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Advances `s` and returns the next number. The sequence depends on the starting value alone, so
// equal seeds give equal images and blobs.
uint64_t splitmix(uint64_t &s)
{
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Bit b of the id sits in row b / 8 of the id band, in column block b % 8 of
// width w / 8: dark for 1, bright for 0, with noise too small to cross 128.
void id_block(int bit, int w, int &row, int &x0, int &x1)
{
    // Multiplying before dividing makes the blocks cover the width without gaps even when it is no
    // multiple of 8: for w = 100, bit 0 takes columns 0 to 11 and bit 1 columns 12 to 24.
    row = bit / 8;
    x0 = (bit % 8) * w / 8;
    x1 = (bit % 8 + 1) * w / 8;
}

// Reads back what render drew, block by block, and has to use the same id_block layout.
uint64_t recover_id(const unsigned char *bmp, int w, int h)
{
    uint64_t id = 0;
    for (int bit = 0; bit < 64; ++bit) {
        int row, x0, x1;
        id_block(bit, w, row, x0, x1);
        // An image of fewer than 8 rows lacks part of the band; those bits stay 0.
        if (row >= h)
            continue;
        const unsigned char *r = bmp_row(bmp, w, h, row);
        // A majority vote over the block: each dark pixel adds 1, each bright one takes 1 away,
        // and a tie reads as 0.
        int dark = 0;
        for (int x = x0; x < x1; ++x)
            dark += r[x] < 128 ? 1 : -1;
        if (dark > 0)
            id |= uint64_t(1) << bit;
    }
    return id;
}

uint64_t pixel_digest(const unsigned char *bmp, int w, int h, uint64_t h0 = kFnvBasis)
{
    uint64_t d = h0;
    // The row number is mixed in at the start of each row, so the digest depends on where a row
    // stands as well as on its pixels.
    for (int y = 0; y < h; ++y)
        d = fnv1a(bmp_row(bmp, w, h, y), size_t(w), d ^ uint64_t(y));
    return d;
}

// MAGIC, the id little endian, then filler from `digest`.
void write_blob(unsigned char *out, int size, const char magic[4], uint64_t id, uint64_t digest)
{
    // The limit keeps the write inside the caller's buffer whatever size the scenario asks for.
    // Below 12 bytes the blob is just the start of the header.
    const int n = size <= 0 ? 0 : size > kOutMax ? kOutMax : size;
    unsigned char head[12];
    std::memcpy(head, magic, 4);
    for (int i = 0; i < 8; ++i)
        head[4 + i] = static_cast<unsigned char>(id >> (8 * i));
    for (int i = 0; i < n; ++i) {
        if (i < 12)
            out[i] = head[i];
        else
            out[i] = static_cast<unsigned char>(splitmix(digest) >> 56);
    }
}

} // namespace

uint64_t finger_id(const std::string &name)
{
    // The same name gives the same id in every run, so blobs made in different runs still match.
    return fnv1a(name.data(), name.size());
}

bool raw_sane(int w, int h)
{
    return w > 0 && h > 0 && int64_t(w) * h <= INT_MAX;
}

// The finger's ridges (orientation, period, curvature and phase fixed by the
// id) shifted per press, plus per-press noise.
void render(uint64_t id, uint32_t press, int w, int h, unsigned char *out)
{
    // Seeded from finger and press together: the same pair redraws the same image, while another
    // press gets another shift and other noise.
    uint64_t seed = id ^ (uint64_t(press) * 0xd1b54a32d192ed03ULL);
    const double pi = 3.14159265358979323846;
    // Taken from the id alone, so each press shows the same ridges: an angle from 0 to below pi, a
    // period of 6 to 10 pixels, a curvature within 0.01 either way, and a phase within one turn.
    const double theta = double(id & 0xffff) / 65536.0 * pi;
    const double period = 6.0 + double((id >> 16) % 5);
    const double curve = (double((id >> 24) & 0xff) / 255.0 - 0.5) * 0.02;
    const double phase = double((id >> 32) & 0xffff) / 65536.0 * 2 * pi;
    // A shift of -4 to 4 pixels each way. Each splitmix call moves the seed on, so reordering the
    // draws changes the image.
    const int dx = int(splitmix(seed) % 9) - 4;
    const int dy = int(splitmix(seed) % 9) - 4;
    const double c = std::cos(theta), s = std::sin(theta);
    const double cx = w / 2.0, cy = h / 2.0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double px = x + dx - cx, py = y + dy - cy;
            const double u = px * c + py * s;
            const double v = -px * s + py * c;
            const double ridge = std::sin(2 * pi / period * (u + curve * v * v) + phase);
            const int noise = int(splitmix(seed) % 25) - 12;
            // 128, at most 80 from the ridge and 12 from the noise stay within 36 to 220; the
            // clamp matters only if these amounts grow.
            int val = 128 + int(80 * ridge) + noise;
            out[size_t(y) * size_t(w) + size_t(x)] = static_cast<unsigned char>(val < 0     ? 0
                                                                                : val > 255 ? 255
                                                                                            : val);
        }
    }
    // Drawn after the ridges because it overwrites the top rows with the id that recover_id looks
    // for.
    for (int bit = 0; bit < 64; ++bit) {
        int row, x0, x1;
        id_block(bit, w, row, x0, x1);
        if (row >= h)
            continue;
        // With noise of up to 20 either way, dark pixels lie in 20 to 60 and bright ones in 195 to
        // 235, well clear of the threshold 128.
        const int base = (id >> bit) & 1 ? 40 : 215;
        for (int x = x0; x < x1; ++x) {
            const int noise = int(splitmix(seed) % 41) - 20;
            out[size_t(row) * size_t(w) + size_t(x)] = static_cast<unsigned char>(base + noise);
        }
    }
}

void write_feature(const unsigned char *bmp, int w, int h, int size, unsigned char *out)
{
    write_blob(out, size, kFeatureMagic, recover_id(bmp, w, h), pixel_digest(bmp, w, h));
}

void write_template(const unsigned char *const bmps[3], int w, int h, int size, unsigned char *out)
{
    uint64_t digest = kFnvBasis;
    // Chains the three digests, so the filler depends on each image and on their order. The id
    // comes from the first image alone; one_finger is the separate test that the three agree.
    for (int i = 0; i < 3; ++i)
        digest = pixel_digest(bmps[i], w, h, digest);
    write_blob(out, size, kTemplateMagic, recover_id(bmps[0], w, h), digest);
}

bool one_finger(const unsigned char *const bmps[3], int w, int h)
{
    const uint64_t id = recover_id(bmps[0], w, h);
    return recover_id(bmps[1], w, h) == id && recover_id(bmps[2], w, h) == id;
}

// Both blobs must have at least 12 readable bytes. The magics make a swapped pair fail, and the
// filler is left out because it differs between presses.
bool blobs_match(const unsigned char *tmpl, const unsigned char *feature)
{
    return std::memcmp(tmpl, kTemplateMagic, 4) == 0 &&
           std::memcmp(feature, kFeatureMagic, 4) == 0 &&
           std::memcmp(tmpl + 4, feature + 4, 8) == 0;
}

} // namespace kvtsim
