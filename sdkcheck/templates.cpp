/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "templates.h"

#include <kvtapi_sizes.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Written as the first line and compared whole by read_template_file, so a change to this text
// makes the files saved before it unreadable.
constexpr char kMagic[] = "kvt35-sdk-check templates 1";
// Both lines begin with a hash sign, which the reader skips; a line added here without one would
// be refused as a malformed template.
constexpr char kNotice[] =
    "# Fingerprint templates of the fingers pressed in a run of kvt35-sdk-check: keep this\n"
    "# file private and delete it once the new SDK is checked.\n";
constexpr char kHex[] = "0123456789abcdef";

std::string hex(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Takes only the lower-case digits that hex() writes: "3f" gives 3 << 4 | 15, the byte 63. An
// empty text succeeds with no bytes, so the caller tests for that itself.
bool unhex(const std::string &text, std::string &bytes)
{
    if (text.size() % 2)
        return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        // strchr also finds the zero that ends kHex, so a zero character in the text would count
        // as a digit of value 16 without the tests on text[i] below.
        const char *hi = strchr(kHex, text[i]), *lo = strchr(kHex, text[i + 1]);
        if (!text[i] || !text[i + 1] || !hi || !lo)
            return false;
        bytes += static_cast<char>((hi - kHex) << 4 | (lo - kHex));
    }
    return true;
}

} // namespace

bool create_template_file(const std::string &path, std::string &why)
{
    // O_EXCL makes the test for an existing file and the creation one step, so no other file can
    // slip in between.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why =
            path + ": " + strerror(errno) +
            (errno == EEXIST ? " (the file is never written over: remove it or name another)" : "");
        return false;
    }
    close(fd);
    return true;
}

bool write_template_file(const std::string &path, const TemplateFile &file, std::string &why)
{
    /* The file made by create_template_file, still this user's only name of it. */
    int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat sb;
    // The tests look at the open descriptor, hence at the very file that will be written, whatever
    // the path names by then. ftruncate stands last so that nothing is emptied unless the rest
    // holds. A mode of 0640 leaves 040 under the mask and is refused.
    if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != geteuid() ||
        sb.st_nlink != 1 || (sb.st_mode & 077) != 0 || ftruncate(fd, 0) != 0) {
        why = path + ": " + (fd < 0 ? strerror(errno) : "no longer the file this run created");
        if (fd >= 0)
            close(fd);
        return false;
    }
    std::string text = std::string(kMagic) + "\n" + kNotice + "library " + file.library + "\n";
    for (const auto &t : file.templates)
        text += "template " + t.finger + " " + hex(t.bytes) + "\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok)
        why = path + ": " + strerror(errno);
    return close(fd) == 0 && ok;
}

// Templates are appended to what the caller passed, and those read before a bad line stay there:
// pass an empty TemplateFile and drop it on false.
bool read_template_file(const std::string &path, TemplateFile &file, std::string &why)
{
    std::ifstream in(path);
    if (!in) {
        why = path + ": " + strerror(errno);
        return false;
    }
    std::string line;
    int n = 0;
    auto bad = [&](const std::string &what) {
        why = path + ":" + std::to_string(n) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        n++;
        if (n == 1) {
            if (line != kMagic)
                return bad(std::string("not a template file (the first line is not \"") + kMagic +
                           "\")");
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string key, finger, data;
        words >> key;
        if (key == "library") {
            // The rest of the line rather than the next word, since a path may hold spaces.
            file.library = line.substr(line.find(' ') + 1);
            continue;
        }
        SavedTemplate t;
        if (key != "template" || !(words >> t.finger >> data) || !unhex(data, t.bytes) ||
            t.bytes.empty() || t.bytes.size() > KT_TEMPLATE_BYTES)
            return bad("not \"template FINGER HEX\" with 1 to 1024 bytes");
        file.templates.push_back(t);
    }
    if (n == 0)
        return bad("empty");
    return true;
}
