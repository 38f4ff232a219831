/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The whole life of the plug-in in one process, as the host lives it:
 * configure, open, enroll, verify, identify, search, capture, clean, feature
 * list, close, free. ctest runs it as a unit test; scripts/lib/robustness.sh
 * runs it again under valgrind's memcheck, where every buffer of every path
 * taken here must be released and no byte read before it was written.
 */
#include "host.h"

#include <biometric_storage.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr int kUid = 1000;

/* The sensor's answers for the next operations; the size is the open's. */
void sensor(Host &host, const char *answers)
{
    host.scenario((std::string("size 64 64\n") + answers).c_str());
}

TEST(FullCycle, EveryOperationOnceWithItsBuffersReleased)
{
    Host host;
    bio_dev *dev = host.dev();
    ASSERT_EQ(host.configure_result(), 0);
    sensor(host, "press alice\npress alice\npress alice");
    ASSERT_EQ(dev->ops_open(dev), 0);
    EXPECT_EQ(dev->ops_enroll(dev, ACTION_START, kUid, 0, const_cast<char *>("thumb")), 0);

    sensor(host, "press alice\npress alice\npress alice\npress alice");
    EXPECT_EQ(dev->ops_verify(dev, ACTION_START, kUid, 0), 1);
    EXPECT_EQ(dev->ops_identify(dev, ACTION_START, -1, 0, -1), kUid);
    feature_info *found = dev->ops_search(dev, ACTION_START, -1, 0, -1);
    EXPECT_EQ(sample_count(found), 1u);
    bio_sto_free_feature_info_list(found);
    char *text = dev->ops_capture(dev, ACTION_START);
    EXPECT_NE(text, nullptr);
    free(text);

    /* The failure and no-match paths release their buffers too. */
    sensor(host, "press alice\nextract_fail 9\npress bob\nerror -5");
    EXPECT_EQ(dev->ops_capture(dev, ACTION_START), nullptr);
    EXPECT_EQ(dev->ops_verify(dev, ACTION_START, kUid, 0), 0);
    EXPECT_EQ(dev->ops_verify(dev, ACTION_START, kUid, 0), -1);

    feature_info *listed = dev->ops_get_feature_list(dev, ACTION_START, kUid, 0, -1);
    EXPECT_EQ(sample_count(listed), 1u);
    bio_sto_free_feature_info_list(listed);
    EXPECT_EQ(dev->ops_clean(dev, ACTION_START, kUid, 0, -1), 0);
    EXPECT_EQ(dev->ops_get_feature_list(dev, ACTION_START, kUid, 0, -1), nullptr);

    dev->ops_close(dev);
    dev->ops_free(dev);
    EXPECT_EQ(dev->dev_priv, nullptr);
}

} // namespace
