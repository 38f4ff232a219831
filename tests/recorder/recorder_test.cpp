/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The recording libkvtapi, linked here as the program's libkvtapi, in front of
 * a fake vendor library (fake_sdk.c). Each test runs in its own process, so
 * each sets the recorder's environment before its first SDK call.
 */
#include "kvtapi.h"
#include "kvtapi_sizes.h"
#include "kvtrec.h"
#include "session.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

// Must equal FAKE_HOLD_MS there: with another non-zero wait the fake answers at once, and a test
// in fake_wait_held() would wait for ever.
constexpr int kHoldMs = 424242; // fake_sdk.c: KT_GetImage waits for fake_release()

// Reads the bytes as they are. A file that cannot be opened gives an empty string, so a check
// against "kept" fails for a missing file as it does for an emptied one.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// One JSON value per line. A line that does not parse throws and so fails the test, and a missing
// file gives an empty list, which is why callers check the size before they index.
std::vector<json> lines_of(const std::string &path)
{
    std::vector<json> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
        out.push_back(json::parse(line));
    return out;
}

// Finds a helper in the copy of the fake that the recorder has loaded, so its counters are those
// the recorded calls moved. RTLD_NOLOAD loads nothing: before the first SDK call of the process
// the answer is null. The handle is kept open, so the function stays valid.
template <typename F>
F fake(const char *name)
{
    void *lib = dlopen(FAKE_SDK_PATH, RTLD_NOW | RTLD_NOLOAD);
    return lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

// Gives each test a folder of its own and points the recorder at the fake and at a session file in
// it. SetUp() makes no SDK call, so a test, or a child process it forks, can still change the
// environment before the recorder reads it.
class Recorder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, as mkdtemp() writes the chosen name into it.
        char tmpl[] = "/tmp/kvtrec-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        session = dir + "/s.session";
        setenv("KVTREC_LIBRARY", FAKE_SDK_PATH, 1);
        setenv("KVTREC_SESSION", session.c_str(), 1);
        // A value inherited from the caller's environment would turn content mode on in tests that
        // expect it off.
        unsetenv("KVTREC_CONTENT");
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    /* Standard error of `f`, the recorder's messages. */
    std::string stderr_of(const std::function<void()> &f)
    {
        // The file stays in the test's folder after the return, so a parent can read what a child
        // process wrote to it.
        std::string path = dir + "/stderr";
        // Sends out what is buffered so far, which would otherwise end up in the file as if `f`
        // had written it.
        fflush(stderr);
        int saved = dup(2);
        FILE *to = fopen(path.c_str(), "w");
        // Redirects the descriptor and not just the stream, so text written straight to descriptor
        // 2 is caught as well.
        dup2(fileno(to), 2);
        f();
        // Must come before descriptor 2 is put back, or text still in the buffer would go to the
        // old standard error and be missing from the result.
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        fclose(to);
        return read_file(path);
    }
    /* Runs `f` in a process of its own (the recorder reads its settings once
     * per process); its exit status. */
    static int in_process(const std::function<int()> &f)
    {
        // Empties the buffer before the fork, so the child does not start with a copy of the
        // parent's unwritten output.
        fflush(stdout);
        pid_t pid = fork();
        // _exit() ends the child on the spot: it does not go on into the rest of the test or into
        // TearDown(), which would delete the folder the parent still reads.
        if (pid == 0)
            _exit(f());
        int status = 0;
        // A failed fork or a child killed by a signal gives -1, which no exit status can equal, so
        // a crash is not taken for an answer.
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }
    std::string dir, session;
};

// One SDK call with the answer the fake gives it, and the args and out objects its line in the
// session must hold.
struct CallRow {
    const char *name;
    std::function<int()> call;
    int ret;
    json args, out;
};

// Global so that the calls in the table, which capture nothing, can share them: what one call
// writes, a later one reads. bmp has room for the header and the 8 pixels of the fake's 4 x 2
// image.
unsigned char raw[8], bmp[KT_BMP_HEADER_BYTES + 8], feature[KT_FEATURE_BYTES],
    tmpl[KT_TEMPLATE_BYTES];
// The -1 shows whether a call wrote its value: the KT_GetImage that finds no finger leaves len
// alone, and its line is expected to say -1.
int len = -1, hDev = -1, width = -1, height = -1, score = -1;
unsigned char *bmps[3] = {bmp, bmp, bmp};

// The order is part of the table. The KT_GetImage without a finger stands before the one that
// succeeds, while len is still -1, and the content test picks calls by their index: 4 is that
// time-out, 5 the image, 6 the bitmap, 7 the feature and 8 the failed template.
const std::vector<CallRow> &every_call()
{
    // Some answers are failures on purpose. The fake wants three images for a template, so a count
    // of 2 returns 4 although it has set len to 5. It knows the handle 7, so closing 8 returns -9.
    // The bitmap's length is 4 * 2 + 1078 = 1086.
    static const std::vector<CallRow> rows = {
        {"KT_GetDeviceCount", [] { return KT_GetDeviceCount(); }, 1, json::object(),
         json::object()},
        {"KT_Init", [] { return KT_Init(); }, 0, json::object(), json::object()},
        {"KT_OpenDevice", [] { return KT_OpenDevice(0, &hDev); }, 0, {{"index", 0}}, {{"hDev", 7}}},
        {"KT_GetImageInfo",
         [] { return KT_GetImageInfo(&width, &height); },
         0,
         json::object(),
         {{"width", 4}, {"height", 2}}},
        {"KT_GetImage",
         [] { return KT_GetImage(7, 0, raw, &len); },
         KT_ERR_NO_FINGER,
         {{"hDev", 7}, {"waitMs", 0}},
         {{"len", -1}}},
        {"KT_GetImage",
         [] { return KT_GetImage(7, 500, raw, &len); },
         0,
         {{"hDev", 7}, {"waitMs", 500}},
         {{"len", 8}}},
        {"KT_RawToBMP",
         [] { return KT_RawToBMP(raw, 4, 2, bmp, &len); },
         0,
         {{"width", 4}, {"height", 2}},
         {{"len", 1086}}},
        {"KT_Extract",
         [] { return KT_Extract(bmp, 4, 2, feature, &len); },
         0,
         {{"width", 4}, {"height", 2}},
         {{"len", 4}}},
        {"KT_GenTemplateWithImage",
         [] { return KT_GenTemplateWithImage(bmps, 2, 4, 2, tmpl, &len); },
         4,
         {{"count", 2}, {"width", 4}, {"height", 2}},
         {{"len", 5}}},
        {"KT_Verify",
         [] { return KT_Verify(tmpl, feature, &score); },
         1,
         json::object(),
         {{"score", 77}}},
        {"KT_CloseDevice", [] { return KT_CloseDevice(8); }, -9, {{"hDev", 8}}, json::object()},
        {"KT_Free", [] { return KT_Free(); }, 0, json::object(), json::object()},
    };
    return rows;
}

TEST_F(Recorder, RecordsEveryCallWithItsArgumentsAnswerAndOutValues)
{
    // Makes the whole round before the file is read. Nothing closes the session in between, so its
    // lines must have reached the file by the time the calls have returned.
    for (const CallRow &row : every_call())
        EXPECT_EQ(row.call(), row.ret) << row.name << " as the caller sees it";

    std::vector<json> lines = lines_of(session);
    // The extra line is the header, so the 12 calls of the table make 13 lines.
    ASSERT_EQ(lines.size(), every_call().size() + 1);
    EXPECT_EQ(lines[0]["format"], "kvt35-session");
    EXPECT_EQ(lines[0]["version"], 2);
    EXPECT_EQ(lines[0]["content"], false);
    EXPECT_EQ(lines[0]["library"], FAKE_SDK_PATH);
    for (size_t i = 0; i < every_call().size(); ++i) {
        const CallRow &row = every_call()[i];
        const json &rec = lines[i + 1];
        EXPECT_EQ(rec["n"], i + 1) << row.name;
        EXPECT_EQ(rec["call"], row.name);
        EXPECT_EQ(rec["args"], row.args) << row.name;
        EXPECT_EQ(rec["ret"], row.ret) << row.name;
        EXPECT_EQ(rec["out"], row.out) << row.name;
        // The time a call took differs from run to run, so only its type and sign are checked.
        EXPECT_TRUE(rec["us"].is_number_integer() && rec["us"] >= 0) << row.name;
        EXPECT_FALSE(rec.contains("data"))
            << row.name << ": biometric bytes in a session without content";
    }
    // What the recorder writes, the replay reads.
    session::Session s;
    int line = 0;
    std::string msg;
    EXPECT_TRUE(session::parse(read_file(session), s, line, msg)) << line << ": " << msg;
    // The header is not counted among the calls.
    EXPECT_EQ(s.calls.size(), every_call().size());
}

// The fake skips a null score and still answers 1. The line must then hold an empty out object,
// not a score of null or one left from an earlier call.
TEST_F(Recorder, NullOutPointersGiveNoOutValues)
{
    EXPECT_EQ(KT_Verify(tmpl, feature, nullptr), 1);
    std::vector<json> lines = lines_of(session);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["out"], json::object());
}

TEST_F(Recorder, ContentSessionHoldsTheBytesWrittenAndIsTheOwnersOnly)
{
    // A file that is there already, readable by all, and a descriptor someone
    // opened on it before: the session is a new file, which that descriptor
    // cannot reach.
    {
        std::ofstream(session) << "old";
    }
    ASSERT_EQ(chmod(session.c_str(), 0644), 0);
    // Opened while the path still names the old file, and kept open over the calls, so that it
    // would show the session if the recorder wrote into that same file.
    FILE *before = fopen(session.c_str(), "r");
    ASSERT_NE(before, nullptr);
    // Still ahead of the first SDK call, which is when it has to be set to count.
    setenv("KVTREC_CONTENT", "1", 1);
    for (const CallRow &row : every_call())
        row.call();

    char seen[64] = "";
    // The old descriptor must still give the 3 bytes "old". A file truncated and filled in place
    // would give the start of the session instead.
    const size_t n = fread(seen, 1, sizeof seen - 1, before);
    fclose(before);
    EXPECT_EQ(std::string(seen, n), "old") << "a descriptor opened before reads the session";
    struct stat st {};
    ASSERT_EQ(stat(session.c_str(), &st), 0);
    // The mode must not come from the old file, which was 0644: only the owner may read the
    // fingerprint bytes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto entries = std::filesystem::directory_iterator(dir);
    // This test does not use stderr_of(), so the session should be the folder's one entry. A
    // second would be a temporary file the recorder did not rename or remove.
    EXPECT_EQ(std::distance(begin(entries), end(entries)), 1)
        << "a file besides the session is left in its folder";
    std::vector<json> lines = lines_of(session);
    ASSERT_EQ(lines.size(), every_call().size() + 1);
    EXPECT_EQ(lines[0]["content"], true);
    // Gives the decoded bytes of call i, whose line is i + 1 because of the header. A line without
    // data counts as an empty string, so the comparison below fails rather than the lookup.
    auto data = [&](size_t i) {
        std::string bytes;
        EXPECT_TRUE(session::base64_decode(lines[i + 1].value("data", ""), bytes))
            << every_call()[i].name;
        return bytes;
    };
    // The failed and the time-out calls wrote nothing to keep.
    for (size_t i : {4u, 8u})
        EXPECT_FALSE(lines[i + 1].contains("data")) << every_call()[i].name;
    // The buffers can serve as the expected bytes, since no later call of the round writes to raw
    // or bmp again.
    EXPECT_EQ(data(5), std::string(reinterpret_cast<char *>(raw), 8));
    EXPECT_EQ(data(6), std::string(reinterpret_cast<char *>(bmp), sizeof bmp));
    // Four bytes, the length the fake reported, and not the full size of the feature buffer.
    EXPECT_EQ(data(7), "feat");
    for (size_t i : {0u, 1u, 2u, 3u, 9u, 10u, 11u})
        EXPECT_FALSE(lines[i + 1].contains("data")) << every_call()[i].name;
}

// Plants something at the session's path, then makes the calls in a child process. The answers
// must be those of the table, the message must come exactly once, and what was planted must be as
// it was. The child's exit status tells which of these failed.
TEST_F(Recorder, UnwritableSessionChangesNothingTheCallerSeesAndIsReportedOnce)
{
    // What may be planted at the path: the host runs as root, so none of these
    // may make it truncate or fill another file (dir/target, "kept").
    // Each also in content mode, where the session is a new file renamed
    // into place: refused alike, and a device is not replaced.
    enum Planted { Nothing, SymbolicLink, HardLink, OtherUsersFile, ReadOnlyFile };
    // A path is taken as it stands when nothing is planted, and from the test's folder otherwise.
    // The two reasons differ for /dev/full alone: plain mode opens it and fails on writing,
    // content mode refuses it because it is not a regular file.
    const struct {
        const char *path;
        Planted planted;
        const char *why, *why_content;
    } rows[] = {
        {"/nonexistent/s.session", Nothing, "/nonexistent: No such file or directory",
         "/nonexistent: No such file or directory"},
        {"/dev/full", Nothing, "No space left on device", "not a regular file"},
        {"link", SymbolicLink, "Too many levels of symbolic links",
         "Too many levels of symbolic links"},
        {"hardlink", HardLink, "another user's file, or a file with more than one name",
         "another user's file, or a file with more than one name"},
        {"theirs", OtherUsersFile, "another user's file, or a file with more than one name",
         "another user's file, or a file with more than one name"},
        {"read-only", ReadOnlyFile, "a file its owner may not write",
         "a file its owner may not write"},
    };
    for (const bool content : {false, true})
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(row.path) + (content ? ", content mode" : ""));
            if ((row.planted == OtherUsersFile || row.planted == ReadOnlyFile) && geteuid() != 0)
                continue; // only root can give a file to another user, or write a read-only one
            // A child for each row and mode, because the recorder takes its settings once per
            // process. Its setenv() calls do not reach the parent or the next row.
            EXPECT_EQ(
                in_process([&] {
                    const std::string target = dir + "/target";
                    const std::string path =
                        row.planted == Nothing ? row.path : dir + "/" + row.path;
                    if (row.planted != Nothing) // what the mode before planted
                        unlink(path.c_str()), unlink(target.c_str());
                    // The symbolic link gets no target file. It dangles, so a recorder that
                    // followed it would create the target, which is checked for after the calls.
                    if (row.planted == HardLink || row.planted == OtherUsersFile ||
                        row.planted == ReadOnlyFile) {
                        FILE *f = fopen(target.c_str(), "w");
                        if (!f || fputs("kept", f) < 0 || fclose(f) != 0)
                            return 12;
                    }
                    // Turns the file into what the row names. The hard link leaves it under both
                    // names, while the other user's and the read-only file are moved to the
                    // session's path itself. Status 12 means that this setup failed and says
                    // nothing about the recorder.
                    if ((row.planted == SymbolicLink &&
                         symlink(target.c_str(), path.c_str()) != 0) ||
                        (row.planted == HardLink && link(target.c_str(), path.c_str()) != 0) ||
                        (row.planted == OtherUsersFile &&
                         (rename(target.c_str(), path.c_str()) != 0 ||
                          chown(path.c_str(), 1, 1) != 0)) ||
                        (row.planted == ReadOnlyFile &&
                         (rename(target.c_str(), path.c_str()) != 0 ||
                          chmod(path.c_str(), 0444) != 0)))
                        return 12;
                    setenv("KVTREC_SESSION", path.c_str(), 1);
                    if (content)
                        setenv("KVTREC_CONTENT", "1", 1);
                    // Two rounds, 24 calls in all, so that a message given per call or per round
                    // would make the text longer than the one expected.
                    std::string err = stderr_of([] {
                        for (int round = 0; round < 2; ++round)
                            for (const CallRow &r : every_call())
                                if (r.call() != r.ret)
                                    _exit(10);
                    });
                    // The whole of standard error is compared with this one line, so a second
                    // message or other wording fails as well.
                    std::string want = "kvtrec: " + path + ": cannot write the session: " +
                                       (content ? row.why_content : row.why) +
                                       "; the calls are forwarded and not recorded\n";
                    // Where the text "kept" must still be found: at the session's path for the two
                    // files moved there, at the target for the hard link.
                    const bool moved = row.planted == OtherUsersFile || row.planted == ReadOnlyFile;
                    const std::string written = moved ? path : target;
                    if (row.planted == SymbolicLink
                            ? access(target.c_str(), F_OK) == 0
                            : row.planted != Nothing && read_file(written) != "kept")
                        return 13;
                    // A rename into place would put a plain file where the device was, so the path
                    // must still be a character device.
                    if (row.planted == Nothing && std::string(row.path) == "/dev/full") {
                        struct stat sb {};
                        if (stat(row.path, &sb) != 0 || !S_ISCHR(sb.st_mode))
                            return 13;
                    }
                    // On a mismatch the comma expression prints the text first and then yields 11
                    // as the exit status.
                    return err == want ? 0 : (printf("stderr was: %s\n", err.c_str()), 11);
                }),
                0)
                << "10: a call answered differently, 11: not reported exactly once, 13: the "
                   "planted "
                   "file was followed, truncated or written";
        }
}

// Each row leads the session through one kind of folder or link. The refused ones must name the
// part of the path that stopped them and leave the victim untouched. The last four must be
// written, which shows that the check does not refuse ordinary folders, a sticky one of root's, or
// relative paths.
TEST_F(Recorder, SessionPathThroughAFolderSomeoneElseControlsIsRefused)
{
    // The victim: a file in a folder only this process's user (root, for the
    // host) may write, which a link or another user's folder on the way
    // would lead the session onto. Below the test's folder:
    //   real/a/b/victim        the victim, mode 0644, "kept"
    //   link1 -> real          links to a folder at each depth of the way
    //   real/link2 -> real/a
    //   real/a/link3 -> real/a/b
    //   theirs/                another user's folder, holding their link
    //   theirs/sub -> real/a/b
    //   sticky/                a sticky folder anyone may write, holding
    //   sticky/sub -> real/a/b another user's link
    //   shared/                a folder its group may write (not sticky)
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder or a link to another user";
    const std::string victim = dir + "/real/a/b/victim";
    // The chain stops at the first step that fails, so errno still describes that step in the
    // assertion below. lchown() changes the owner of a link itself, where chown() would follow it
    // to the folder.
    const bool made =
        mkdir((dir + "/real").c_str(), 0755) == 0 && mkdir((dir + "/real/a").c_str(), 0755) == 0 &&
        mkdir((dir + "/real/a/b").c_str(), 0755) == 0 &&
        symlink((dir + "/real").c_str(), (dir + "/link1").c_str()) == 0 &&
        symlink((dir + "/real/a").c_str(), (dir + "/real/link2").c_str()) == 0 &&
        symlink((dir + "/real/a/b").c_str(), (dir + "/real/a/link3").c_str()) == 0 &&
        mkdir((dir + "/theirs").c_str(), 0755) == 0 &&
        symlink((dir + "/real/a/b").c_str(), (dir + "/theirs/sub").c_str()) == 0 &&
        lchown((dir + "/theirs/sub").c_str(), 1, 1) == 0 &&
        chown((dir + "/theirs").c_str(), 1, 1) == 0 &&
        mkdir((dir + "/sticky").c_str(), 0755) == 0 &&
        chmod((dir + "/sticky").c_str(), 01777) == 0 &&
        symlink((dir + "/real/a/b").c_str(), (dir + "/sticky/sub").c_str()) == 0 &&
        lchown((dir + "/sticky/sub").c_str(), 1, 1) == 0 &&
        mkdir((dir + "/shared").c_str(), 0755) == 0 && chmod((dir + "/shared").c_str(), 0775) == 0;
    ASSERT_TRUE(made) << std::strerror(errno);
    const std::string link = ": a symbolic link, not followed";
    // The reason names the folder or link at which the way ended, not the whole path: for
    // link1/a/b/victim it is link1. It is given in full even if the session's path is relative,
    // while the start of the message repeats the path as it was set.
    const struct {
        const char *name;
        std::string cwd, path; // the session's path, from `cwd` when relative
        std::string why;       // "": written
    } rows[] = {
        {"a link at the first depth", "", dir + "/link1/a/b/victim", dir + "/link1" + link},
        {"a link at the second depth", "", dir + "/real/link2/b/victim",
         dir + "/real/link2" + link},
        {"a link as the last folder", "", dir + "/real/a/link3/victim",
         dir + "/real/a/link3" + link},
        {"another user's folder and their link", "", dir + "/theirs/sub/victim",
         dir + "/theirs: another user's folder"},
        {"a file in another user's folder", "", dir + "/theirs/s.session",
         dir + "/theirs: another user's folder"},
        {"another user's link in a sticky folder", "", dir + "/sticky/sub/victim",
         dir + "/sticky/sub" + link},
        {"a folder its group may write", "", dir + "/shared/s.session",
         dir + "/shared: a folder its group or other users may write"},
        {"a relative path through a link", dir, "link1/a/b/victim", dir + "/link1" + link},
        {"a folder only root may write", "", dir + "/real/a/b/s.session", ""},
        {"a sticky folder of root's, as /tmp", "", dir + "/sticky/s.session", ""},
        {"a relative path", dir + "/real/a", "b/s.session", ""},
        {"a relative path with . and ..", dir + "/real/a", "./b/../b/s.session", ""},
    };
    for (const bool content : {false, true})
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(row.name) + (content ? ", content mode" : ""));
            {
                // Opening it this way empties and refills the same file, so its inode stays and
                // the text is "kept" again for each row.
                std::ofstream(victim) << "kept";
            }
            ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
            // Keeps the inode number, since a new file renamed over the victim could not be told
            // by its name.
            struct stat before {};
            ASSERT_EQ(stat(victim.c_str(), &before), 0);
            EXPECT_EQ(in_process([&] {
                          // Changes the folder of the child alone, so the next row starts from the
                          // parent's again.
                          if (!row.cwd.empty() && chdir(row.cwd.c_str()) != 0)
                              return 12;
                          setenv("KVTREC_SESSION", row.path.c_str(), 1);
                          if (content)
                              setenv("KVTREC_CONTENT", "1", 1);
                          // The returned text is not used here. The parent reads the same text
                          // from the file stderr in the test's folder once the child has ended.
                          stderr_of([] {
                              for (const CallRow &r : every_call())
                                  if (r.call() != r.ret)
                                      _exit(10);
                          });
                          return 0;
                      }),
                      0)
                << "10: a call answered differently";
            // A session that can be written must leave standard error empty.
            const std::string want =
                row.why.empty() ? ""
                                : "kvtrec: " + row.path + ": cannot write the session: " + row.why +
                                      "; the calls are forwarded and not recorded\n";
            EXPECT_EQ(read_file(dir + "/stderr"), want);
            struct stat after {};
            ASSERT_EQ(stat(victim.c_str(), &after), 0) << "the victim is gone";
            EXPECT_EQ(read_file(victim), "kept");
            // Content mode puts a new file in place by renaming, so the inode is compared as well
            // as the text.
            EXPECT_EQ(after.st_ino, before.st_ino) << "the victim was replaced";
            EXPECT_EQ(after.st_mode & 07777, 0644u);
            // The parent has not changed folder, so it needs the full path: b/s.session from the
            // folder real/a becomes real/a/b/s.session below the test's folder.
            const std::string written = row.path[0] == '/' ? row.path : row.cwd + "/" + row.path;
            if (row.why.empty()) {
                std::vector<json> lines = lines_of(written);
                ASSERT_EQ(lines.size(), every_call().size() + 1);
                EXPECT_EQ(lines[0]["content"], content);
                // Removed so that the same row in content mode finds no file there, and a session
                // left over cannot pass for a new one.
                EXPECT_EQ(std::remove(written.c_str()), 0);
            } else if (written.substr(written.rfind('/') + 1) != "victim") {
                // Where the path does not end in the victim, no file may have appeared. A path
                // that does was checked above through the victim itself.
                EXPECT_NE(access(written.c_str(), F_OK), 0) << "a session was written";
            }
        }
}

// Tries a library that does not exist and then the recorder's own file, which would forward the
// calls to itself. In both cases the calls must return -1, the message must come once, and the
// session must still be one that the replay can read.
TEST_F(Recorder, RealLibraryThatCannotBeUsedFailsEveryCall)
{
    // The session says which library and why, and holds the failed calls.
    const struct {
        const char *library, *why, *message;
    } rows[] = {
        {"/nonexistent/libkvtapi.so",
         "/nonexistent/libkvtapi.so: cannot open shared object file: No such file or directory",
         "kvtrec: cannot load the SDK: /nonexistent/libkvtapi.so: cannot open shared "
         "object file: No such file or directory; every call fails with -1\n"},
        {RECORDER_PATH, "is the recorder itself: set KVTREC_LIBRARY to the real SDK",
         "kvtrec: " RECORDER_PATH " is the recorder itself: set KVTREC_LIBRARY to the real SDK; "
         "every call fails with -1\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.library);
        EXPECT_EQ(in_process([&] {
                      setenv("KVTREC_LIBRARY", row.library, 1);
                      // Any value but the fake's 7 would do: a failed KT_OpenDevice must leave the
                      // caller's handle as it was.
                      int h = 5;
                      std::string err = stderr_of([&] {
                          if (KT_GetDeviceCount() != -1 || KT_Init() != -1 ||
                              KT_OpenDevice(0, &h) != -1 || h != 5)
                              _exit(10);
                      });
                      return err == row.message ? 0 : (printf("stderr was: %s\n", err.c_str()), 11);
                  }),
                  0)
            << "10: a call did not fail, 11: another message";
        std::vector<json> lines = lines_of(session);
        // The header, the failure and the three calls. The second row writes to the same path and
        // must again find 5 lines, so the session of a new process replaces the one before.
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[1],
                  (json{{"failure", "load"}, {"library", row.library}, {"why", row.why}}));
        for (size_t i = 2; i < lines.size(); ++i)
            EXPECT_EQ(lines[i]["ret"], -1) << lines[i];
        session::Session s;
        int line = 0;
        std::string msg;
        EXPECT_TRUE(session::parse(read_file(session), s, line, msg)) << line << ": " << msg;
        // The parser joins the library and the reason with a colon. In the first row the reason
        // starts with the path too, so the path stands there twice.
        EXPECT_EQ(s.load_failure, std::string(row.library) + ": " + row.why);
    }
}

// The fake calls its own exports by name, and the recorder, linked into the program, exports the
// same names. The fake's counters show that the inner calls arrived there, and the session shows
// that they did not pass through the recorder on the way.
TEST_F(Recorder, VendorCallsAmongItsOwnFunctionsReachItself)
{
    int h = 0;
    ASSERT_EQ(KT_OpenDevice(0, &h), 0);
    ASSERT_EQ(KT_Free(), 0); // its KT_CloseDevice on a worker thread
    // Has to follow the first SDK call, which loads the fake; before that the lookup gives null.
    auto inits = fake<int (*)()>("fake_init_count");
    auto closes = fake<int (*)()>("fake_close_count");
    ASSERT_NE(inits, nullptr);
    ASSERT_NE(closes, nullptr);
    // One inner KT_Init from the one KT_OpenDevice, as the test itself does not call it.
    EXPECT_EQ(inits(), 1) << "KT_OpenDevice's own KT_Init did not reach the vendor library";
    EXPECT_EQ(closes(), 1) << "KT_Free's own KT_CloseDevice did not reach the vendor library";
    std::vector<json> lines = lines_of(session);
    // The header and the two calls this test made. An inner KT_Init or KT_CloseDevice that reached
    // the recorder would add a line.
    ASSERT_EQ(lines.size(), 3u) << "the vendor's inner calls were recorded as the driver's";
    EXPECT_EQ(lines[1]["call"], "KT_OpenDevice");
    EXPECT_EQ(lines[2]["call"], "KT_Free");
}

// A host that loads a plug-in linking libkvtapi, unloads it and loads it
// again (recorder_host.c), with the recorder first in LD_LIBRARY_PATH: one
// session, both rounds in it, whatever the vendor library is called, and
// with the recorder built without RTLD_DEEPBIND the vendor's own calls (on
// the caller's thread and on its worker) stay out of it.
TEST_F(Recorder, OneSessionPerProcessWhateverLoadsAndUnloads)
{
    // The calls of plugin_round() in their order, in the "name = answer" form that the loop below
    // builds from the session's lines.
    const std::vector<std::string> round = {"KT_GetDeviceCount = 1", "KT_OpenDevice = 0",
                                            "KT_Free = 0"};
    const std::vector<std::string> failed = {"KT_GetDeviceCount = -1", "KT_OpenDevice = -1",
                                             "KT_Free = -1"};
    const std::string tls_why =
        FAKE_TLS_SDK_PATH ": cannot allocate memory in static TLS block "
                          "(a library with much initial-exec TLS: start the program with "
                          "GLIBC_TUNABLES=glibc.rtld.optional_static_tls=65536)";
    // env is a further assignment for the env command, or empty. answers is what the plug-in
    // prints for a round: the device count, then the results of the open and the free.
    const struct {
        const char *name, *recorder, *vendor, *env;
        const char *answers;
        std::vector<std::string> calls; /* of each round */
        std::string load_failure;
    } rows[] = {
        {"vendor of its own soname", RECORDER_PATH, FAKE_SDK_PATH, "", "1 0 0", round, ""},
        {"vendor named libkvtapi.so", RECORDER_PATH, FAKE_VENDOR_PATH, "", "1 0 0", round, ""},
        {"without RTLD_DEEPBIND", RECORDER_NO_DEEPBIND_PATH, FAKE_SDK_PATH, "", "1 0 0", round, ""},
        {"without RTLD_DEEPBIND, vendor named libkvtapi.so", RECORDER_NO_DEEPBIND_PATH,
         FAKE_VENDOR_PATH, "", "1 0 0", round, ""},
        {"vendor with 4 KB of initial-exec TLS", RECORDER_PATH, FAKE_TLS_SDK_PATH, "", "-1 -1 -1",
         failed, tls_why},
        {"the same, with room from GLIBC_TUNABLES", RECORDER_PATH, FAKE_TLS_SDK_PATH,
         "GLIBC_TUNABLES=glibc.rtld.optional_static_tls=65536", "1 0 0", round, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A session left by the row before must not be taken for this one's.
        std::remove(session.c_str());
        // LD_LIBRARY_PATH takes folders, so the file name is cut off at the last slash:
        // /a/b/libkvtapi.so would give /a/b.
        const std::string recorder_dir =
            std::string(row.recorder).substr(0, std::string(row.recorder).rfind('/'));
        // The last argument is the number of rounds, 2. The 2 after it belongs to the redirection,
        // which drops standard error.
        const std::string cmd = std::string("env ") + row.env + " LD_LIBRARY_PATH=" + recorder_dir +
                                " KVTREC_LIBRARY=" + row.vendor + " KVTREC_SESSION=" + session +
                                " " RECORDER_HOST_PATH " " FAKE_PLUGIN_PATH " 2 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[256];
        std::string out;
        // Reads to the end of the output before pclose(), so the host is not cut off while it
        // still writes.
        while (fgets(buf, sizeof buf, p))
            out += buf;
        // The host exits with 0 even where the SDK calls return -1, since it fails only if the
        // plug-in itself cannot be loaded.
        EXPECT_EQ(pclose(p), 0) << out;
        EXPECT_EQ(out, std::string("round 1: ") + row.answers + "\nround 2: " + row.answers + "\n");

        std::vector<json> lines = lines_of(session);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0]["library"], row.vendor);
        std::vector<std::string> calls, want;
        std::string failure;
        for (size_t i = 1; i < lines.size(); ++i) {
            // The line of a failed load has no number and is kept apart, so that the numbering
            // check below counts calls alone.
            if (lines[i].contains("failure")) {
                failure = lines[i]["why"];
                continue;
            }
            calls.push_back(lines[i]["call"].get<std::string>() + " = " + lines[i]["ret"].dump());
            // With three calls a round, the first call after the reload must have the number 4 and
            // not start at 1 again.
            EXPECT_EQ(lines[i]["n"], calls.size()) << "numbered on across the reload";
        }
        // Both rounds must be in the one file. A recorder that began a new session on the reload
        // would leave three calls instead of six.
        for (int r = 0; r < 2; ++r)
            want.insert(want.end(), row.calls.begin(), row.calls.end());
        EXPECT_EQ(calls, want);
        EXPECT_EQ(failure, row.load_failure);
    }
}

// Holds one call inside the vendor library while another thread makes a call and sets a mark. The
// other thread must not wait for it, yet the lines must come out in the order the calls began.
TEST_F(Recorder, BlockedCallDoesNotHoldUpAnotherThreadAndLinesStayInCallOrder)
{
    int h = 0;
    ASSERT_EQ(KT_OpenDevice(0, &h), 0); // loads the fake
    std::thread blocked([] { KT_GetImage(7, kHoldMs, raw, &len); });
    // Returns once KT_GetImage is inside the fake, so that call has its place in the order before
    // the other thread starts.
    fake<void (*)()>("fake_wait_held")();

    // While KT_GetImage is held in the vendor library, this thread's call
    // returns and the host's stop is marked.
    auto other = std::async(std::launch::async, [] {
        // The mark must be accepted and an unknown name refused. The count of lines at the end
        // also shows that the refused one was not written.
        int rc = KT_CloseDevice(7);
        return rc == 0 && kvtrec_mark("stop") == 0 && kvtrec_mark("no-such-mark") == -1;
    });
    // The limit turns a recorder that blocks here into a failed check, where a plain wait would
    // hang the test.
    bool done = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(done) << "KT_CloseDevice waited for the blocked KT_GetImage";
    // The header and KT_OpenDevice. The close and the mark are done by now, but their lines must
    // wait for that of the held call, which comes before them.
    EXPECT_EQ(lines_of(session).size(), 2u) << "a line was written ahead of the blocked call's";
    // Has to come before the join, and also when the check above failed, since the held thread
    // cannot end without it.
    fake<void (*)()>("fake_release")();
    blocked.join();
    if (done) {
        EXPECT_TRUE(other.get());
    }

    std::vector<json> lines = lines_of(session);
    // The header, the open, the held image call, the close and the mark.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2]["call"], "KT_GetImage");
    EXPECT_EQ(lines[2]["n"], 2);
    EXPECT_EQ(lines[3]["call"], "KT_CloseDevice");
    EXPECT_EQ(lines[3]["n"], 3);
    // A mark has no number of its own. It says after which call it was set, here number 3, the
    // KT_CloseDevice.
    EXPECT_EQ(lines[4], (json{{"mark", "stop"}, {"after", 3}}));
}

} // namespace
