/* SPDX-License-Identifier: LGPL-3.0-or-later */
// Synthetic finger data. A raw image is drawn from the finger's name and its
// press count (two presses differ but match) and carries the finger's id in a
// band of its top rows; a feature (KT_Extract) or a template
// (KT_GenTemplateWithImage) is a blob made of a magic, that id read back from
// the BMP, and filler from the pixels; a template and a feature match when
// their ids are equal.
#ifndef KVTSIM_FINGER_H
#define KVTSIM_FINGER_H

#include <cstdint>
#include <string>

namespace kvtsim {

uint64_t finger_id(const std::string &name);

// A size a raw image can have: positive, and w * h fits an int.
bool raw_sane(int w, int h);

// Draws press number `press` of finger `id` into `out` (w * h bytes).
void render(uint64_t id, uint32_t press, int w, int h, unsigned char *out);

// The blobs are `size` bytes long, but never more than the caller's 1024
// bytes, and empty for a size <= 0. The BMPs must be bmp_valid for w x h.
void write_feature(const unsigned char *bmp, int w, int h, int size, unsigned char *out);
void write_template(const unsigned char *const bmps[3], int w, int h, int size, unsigned char *out);

// Whether the three BMPs show one finger.
bool one_finger(const unsigned char *const bmps[3], int w, int h);

// Whether template and feature are blobs of one finger.
bool blobs_match(const unsigned char *tmpl, const unsigned char *feature);

} // namespace kvtsim

#endif
