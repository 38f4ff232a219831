/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "cases.h"

#include "kvtsim.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// Runs short scripts of driver operations and turns their results into text lines in the host's
// event stream. A caller takes a case from session_cases(), builds a Steps on its Host and hands
// it to the case's run function. The operation methods call the driver through host_.dev() and
// record the result afterwards, so an outcome line follows the events recorded while the operation
// ran. For a replay, replay_session must have loaded the session before the steps run.
const char kEnrollThumb[] = "press thumb\npress thumb after 2 timeouts\npress thumb\n";

} // namespace

void Steps::outcome(const std::string &op, const std::string &result)
{
    host_.record("op " + op + " = " + result);
}

void Steps::discover()
{
    outcome("discover", std::to_string(host_.dev()->ops_discover(host_.dev())));
}

void Steps::open()
{
    outcome("open", std::to_string(host_.dev()->ops_open(host_.dev())));
}

void Steps::close()
{
    // The value of ops_close is not recorded, so "done" only says that the call returned.
    host_.dev()->ops_close(host_.dev());
    outcome("close", "done");
}

void Steps::enroll(int uid, int index, const char *name)
{
    bio_dev *dev = host_.dev();
    outcome("enroll", std::to_string(dev->ops_enroll(dev, ACTION_START, uid, index,
                                                     const_cast<char *>(name))));
}

void Steps::verify(int uid, int index)
{
    bio_dev *dev = host_.dev();
    outcome("verify", std::to_string(dev->ops_verify(dev, ACTION_START, uid, index)));
}

void Steps::identify(int uid)
{
    bio_dev *dev = host_.dev();
    outcome("identify", std::to_string(dev->ops_identify(dev, ACTION_START, uid, 0, -1)));
}

void Steps::search(int uid)
{
    bio_dev *dev = host_.dev();
    // The returned list is owned here: its text is built first, because freeing it ends the life
    // of the nodes the loop reads.
    feature_info *found = dev->ops_search(dev, ACTION_START, uid, 0, -1);
    std::string list;
    for (const feature_info *f = found; f; f = f->next)
        list += " uid " + std::to_string(f->uid) + " index " + std::to_string(f->index);
    bio_sto_free_feature_info_list(found);
    outcome("search", found ? "found" + list : "none");
}

void Steps::capture()
{
    char *text = host_.dev()->ops_capture(host_.dev(), ACTION_START);
    // Only the length enters the stream, never the captured text itself; a null result is recorded
    // as "none".
    outcome("capture", text ? std::to_string(strlen(text)) + " characters" : "none");
    free(text);
}

void Steps::stop_at(const std::string &prefix, int nth)
{
    // In a replay the stop comes from the session's own mark, through the hook replay_session
    // installs; arming one here too would request it twice.
    if (!recording_)
        return;
    // Looked up at run time, so this code links without the recording library, which exports the
    // symbol only when it is loaded.
    auto mark = reinterpret_cast<int (*)(const char *)>(dlsym(RTLD_DEFAULT, "kvtrec_mark"));
    ASSERT_NE(mark, nullptr) << "the recording libkvtapi is not loaded";
    // The callback keeps this Steps by pointer, so the object must outlive the operations that can
    // trigger it. The mark is written before the stop is requested, which puts it ahead of any
    // call the stop leads to.
    host_.after(prefix, nth, [this, mark] {
        EXPECT_EQ(mark("stop"), 0) << "the stop is not in the session";
        host_.stop();
    });
}

void Steps::stored()
{
    Stored all(-1);
    // One line per sample: an entry without samples leaves no line, a null name prints as empty
    // and null data counts as length 0.
    for (const feature_info *f = all.list; f; f = f->next)
        for (const feature_sample *s = f->sample; s; s = s->next)
            host_.record("stored uid " + std::to_string(f->uid) + " index " +
                         std::to_string(f->index) + " name " +
                         (f->index_name ? f->index_name : "") + " sample " + std::to_string(s->no) +
                         " length " + std::to_string(s->data ? strlen(s->data) : 0));
}

const std::vector<SessionCase> &session_cases()
{
    static const std::vector<SessionCase> cases = {
        {"open-close", "",
         [](Steps &s) {
             s.discover();
             s.open();
             s.close();
         }},
        {"enroll-timeouts", kEnrollThumb,
         [](Steps &s) {
             s.open();
             s.enroll(0, 0, "thumb");
             s.close();
             s.stored();
         }},
        {"enroll-stopped", "press thumb after 3 timeouts\n",
         [](Steps &s) {
             s.open();
             // Armed before the enroll, since the events it counts are recorded while the enroll
             // runs.
             s.stop_at("sdk KT_GetImage", 2);
             s.enroll(0, 0, "thumb");
             s.close();
             s.stored();
         }},
        {"verify",
         "press thumb\npress thumb\npress thumb\npress thumb after 1 timeouts\npress ring\n",
         [](Steps &s) {
             s.open();
             s.enroll(0, 0, "thumb");
             s.verify(0, 0);
             s.verify(0, 0);
             s.close();
         }},
        {"identify",
         "press thumb\npress thumb\npress thumb\npress index\npress index\npress index\npress "
         "index\n",
         [](Steps &s) {
             // The seven presses of the scenario divide into three for each enroll and one for the
             // identify.
             s.open();
             s.enroll(0, 0, "thumb");
             s.enroll(1, 0, "index");
             s.identify(-1);
             s.close();
             s.stored();
         }},
        {"search", "press thumb\npress thumb\npress thumb\npress thumb\npress ring\n",
         [](Steps &s) {
             s.open();
             s.enroll(0, 0, "thumb");
             s.search(-1);
             s.search(-1);
             s.close();
         }},
        {"capture", "press thumb after 2 timeouts\n",
         [](Steps &s) {
             s.open();
             s.capture();
             s.close();
         }},
        {"sensor-error", "press thumb\nerror -5\n",
         [](Steps &s) {
             s.open();
             s.enroll(0, 0, "thumb");
             s.close();
             s.stored();
         }},
        {"synthesis-failure", "press thumb\npress thumb\npress thumb\ngen_fail 4\n",
         [](Steps &s) {
             s.open();
             s.enroll(0, 0, "thumb");
             s.close();
             s.stored();
         }},
    };
    return cases;
}

std::string replay_session(Host &host, const std::string &path)
{
    char err[512] = "";
    if (kvtsim_replay_file(path.c_str(), err, sizeof err) != 0)
        return err;
    // Installed only once the session is accepted. Any mark, whatever its text, stops the host,
    // and the hook keeps a bare pointer to it, so the host must live until the replay is over.
    kvtsim_set_mark_hook([](const char *, void *ctx) { static_cast<Host *>(ctx)->stop(); }, &host);
    return "";
}

std::string session_case_id(const SessionCase &c)
{
    std::string id = c.name;
    // GoogleTest takes only letters, digits and underscores in parameter names, so a dash would be
    // rejected.
    for (char &ch : id)
        if (ch == '-')
            ch = '_';
    return id;
}
