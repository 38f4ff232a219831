/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "report.h"

#include <algorithm>

namespace {

/* Columns are counted in characters, not bytes: the texts hold a few UTF-8
 * signs (×, –). */
size_t columns(const std::string &s)
{
    return static_cast<size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void pad(FILE *out, const std::string &s, size_t width)
{
    fputs(s.c_str(), out);
    for (size_t n = columns(s); n < width; n++)
        fputc(' ', out);
}

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

const char *verdict_name(Verdict v)
{
    switch (v) {
    case Verdict::Ok:
        return "ok";
    case Verdict::Warning:
        return "warning";
    case Verdict::Fail:
        return "FAIL";
    }
    return "FAIL";
}

void Row::observe(const std::string &value, Verdict v)
{
    verdict_ = std::max(verdict_, v);
    for (auto &s : seen_)
        if (s.first == value) {
            s.second++;
            return;
        }
    seen_.emplace_back(value, 1);
}

void Row::set_observed(std::string text, Verdict v)
{
    verdict_ = std::max(verdict_, v);
    text_ = std::move(text);
}

std::string Row::observed() const
{
    if (!text_.empty())
        return text_;
    std::string out;
    for (const auto &s : seen_) {
        if (!out.empty())
            out += ", ";
        out += s.first;
        if (seen_.size() > 1 || s.second > 1)
            out += " ×" + std::to_string(s.second);
    }
    return out;
}

Row &Report::row(const std::string &check, const std::string &expected)
{
    for (auto &r : rows_)
        if (r.check() == check)
            return r;
    rows_.emplace_back(check, expected);
    return rows_.back();
}

int Report::count(Verdict v) const
{
    return static_cast<int>(
        std::count_if(rows_.begin(), rows_.end(), [v](const Row &r) { return r.verdict() == v; }));
}

std::string Report::summary() const
{
    const int fails = count(Verdict::Fail), warnings = count(Verdict::Warning);
    std::string s = std::to_string(rows_.size()) +
                    " checks: " + std::to_string(count(Verdict::Ok)) + " ok, " +
                    std::to_string(warnings) + (warnings == 1 ? " warning, " : " warnings, ") +
                    std::to_string(fails) + " FAIL";
    if (interrupted_)
        s += "; interrupted (Ctrl-C), later checks not run";
    else if (!stopped_.empty())
        s += "; stopped: " + stopped_ + ", later checks not run";
    if (fails > 0)
        s += ". The SDK does not keep what the driver relies on.";
    else if (interrupted_ || !stopped_.empty())
        s += ".";
    else if (warnings > 0)
        s += ". The driver can work with this SDK; read the warnings.";
    else
        s += ". The SDK keeps what the driver relies on.";
    return s;
}

void Report::print_table(FILE *out) const
{
    const char *head[4] = {"check", "expected", "observed", "verdict"};
    size_t w[3] = {columns(head[0]), columns(head[1]), columns(head[2])};
    for (const auto &r : rows_) {
        w[0] = std::max(w[0], columns(r.check()));
        w[1] = std::max(w[1], columns(r.expected()));
        w[2] = std::max(w[2], columns(r.observed()));
    }
    fprintf(out, "libkvtapi: %s\n\n", library_.c_str());
    auto line = [&](const std::string &a, const std::string &b, const std::string &c,
                    const char *d) {
        pad(out, a, w[0] + 2);
        pad(out, b, w[1] + 2);
        pad(out, c, w[2] + 2);
        fprintf(out, "%s\n", d);
    };
    line(head[0], head[1], head[2], head[3]);
    line(std::string(w[0], '-'), std::string(w[1], '-'), std::string(w[2], '-'), "-------");
    for (const auto &r : rows_)
        line(r.check(), r.expected(), r.observed(), verdict_name(r.verdict()));
    fprintf(out, "\n%s\n", summary().c_str());
}

void Report::print_json(FILE *out) const
{
    fprintf(out, "{\n  \"library\": %s,\n  \"rows\": [\n", json_string(library_).c_str());
    for (size_t i = 0; i < rows_.size(); i++) {
        const Row &r = rows_[i];
        fprintf(out, "    {\"check\": %s, \"expected\": %s, \"observed\": %s, \"verdict\": %s}%s\n",
                json_string(r.check()).c_str(), json_string(r.expected()).c_str(),
                json_string(r.observed()).c_str(), json_string(verdict_name(r.verdict())).c_str(),
                i + 1 < rows_.size() ? "," : "");
    }
    fprintf(out,
            "  ],\n  \"ok\": %d,\n  \"warning\": %d,\n  \"fail\": %d,\n  \"complete\": %s,\n"
            "  \"interrupted\": %s,\n  \"summary\": %s\n}\n",
            count(Verdict::Ok), count(Verdict::Warning), count(Verdict::Fail),
            complete() ? "true" : "false", interrupted_ ? "true" : "false",
            json_string(summary()).c_str());
}
