/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The plug-in's entry, messages, interruption, housekeeping and the sensor
 * connection, through the test host and the real libbiometric.
 */
#include "host.h"
#include "kvt35.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Runs the plug-in's operations through a Host and compares the ordered event stream (framework
// reports, log lines, simulated sensor calls) with the exact sequence expected. A typical test
// makes a new Host, which resets the simulated sensor and configures the driver, scripts the
// sensor with scenario(), drops the setup's events with clear(), calls one operation and checks
// its return value and joined(events()). Tables hold the cases, with a SCOPED_TRACE to name the
// failing row. Since whole streams are compared, an added log line or two reports in another order
// fail a test as surely as a wrong result does.
TEST(Configure, EnabledAndDisabled)
{
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        // The constructor has already configured the driver, and no clear() follows, so the stream
        // still holds what configuring recorded. The lines about creating the database are gone,
        // as Host drops them before it loads the plug-in.
        Host host(enabled);
        bio_dev *dev = host.dev();
        // Must stop the test here: when the plug-in fails to load, Host reports the failure and
        // leaves dev null, and the lines below dereference it.
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(host.configure_result(), 0);
        EXPECT_EQ(dev->enable, enabled ? 1 : 0);

        // The three resets, nothing asked of the sensor, and no log but the
        // framework's own line from reading the enable flag.
        EXPECT_EQ(
            joined(host.events()),
            joined({status(DEVS_COMM_IDLE), result(OPS_COMM_SUCCESS), notify(NOTIFY_COMM_IDLE),
                    std::string("debug IsEnable = ") + (enabled ? "true" : "false")}));

        EXPECT_GE(dev->driver_id, 0);
        EXPECT_STREQ(dev->device_name, "kvt35");
        EXPECT_STREQ(dev->full_name, "TAVREN kvt35");
        EXPECT_EQ(dev->bioinfo.biotype, BioT_FingerPrint);
        EXPECT_EQ(dev->bioinfo.stotype, StoT_OS);
        EXPECT_EQ(dev->bioinfo.eigtype, EigT_Eigenvalue);
        EXPECT_EQ(dev->bioinfo.vertype, VerT_Hardware);
        EXPECT_EQ(dev->bioinfo.idtype, IdT_Mix);
        EXPECT_EQ(dev->bioinfo.bustype, BusT_USB);
        EXPECT_EQ(dev->serial_info.fd, 0);
        EXPECT_EQ(dev->drv_api_version.major, 0);
        EXPECT_EQ(dev->drv_api_version.minor, 10);
        EXPECT_EQ(dev->drv_api_version.function, 2);

        // One sensor entry, then the end of the table.
        const usb_id *ids = dev->usb_info.id_table;
        ASSERT_NE(ids, nullptr);
        EXPECT_EQ(ids[0].idVendor, KVT35_USB_VENDOR_ID);
        EXPECT_EQ(ids[0].idProduct, KVT35_USB_PRODUCT_ID);
        // The comparisons with the two constants would also pass if both were 0, and such an entry
        // would read as the end of the table. Hence a separate check that the ids are nonzero.
        EXPECT_NE(ids[0].idVendor, 0);
        EXPECT_NE(ids[0].idProduct, 0);
        EXPECT_STREQ(ids[0].description, "kvt35");
        EXPECT_EQ(ids[1].idVendor, 0);
        EXPECT_EQ(ids[1].idProduct, 0);
        EXPECT_EQ(ids[1].description, nullptr);

        // The nineteen operations, and the two fields the driver leaves alone.
        EXPECT_EQ(reinterpret_cast<void *>(dev->ops_configure),
                  dlsym(host.plugin(), "ops_configure"));
        // Eighteen pointers, which with ops_configure above make the nineteen. They are only
        // checked for null because they can't be looked up by name, as the export test below shows
        // for kvt35_ops_open; the cast lets pointers of different function types share one array.
        const void *installed[] = {reinterpret_cast<void *>(dev->ops_driver_init),
                                   reinterpret_cast<void *>(dev->ops_free),
                                   reinterpret_cast<void *>(dev->ops_discover),
                                   reinterpret_cast<void *>(dev->ops_open),
                                   reinterpret_cast<void *>(dev->ops_close),
                                   reinterpret_cast<void *>(dev->ops_capture),
                                   reinterpret_cast<void *>(dev->ops_enroll),
                                   reinterpret_cast<void *>(dev->ops_verify),
                                   reinterpret_cast<void *>(dev->ops_identify),
                                   reinterpret_cast<void *>(dev->ops_search),
                                   reinterpret_cast<void *>(dev->ops_clean),
                                   reinterpret_cast<void *>(dev->ops_get_feature_list),
                                   reinterpret_cast<void *>(dev->ops_stop_by_user),
                                   reinterpret_cast<void *>(dev->ops_get_dev_status_mesg),
                                   reinterpret_cast<void *>(dev->ops_get_ops_result_mesg),
                                   reinterpret_cast<void *>(dev->ops_get_notify_mid_mesg),
                                   reinterpret_cast<void *>(dev->ops_attach),
                                   reinterpret_cast<void *>(dev->ops_detach)};
        for (const void *op : installed)
            EXPECT_NE(op, nullptr);
        EXPECT_EQ(dev->ops_feature_rename, nullptr);
        EXPECT_EQ(dev->ops_status_changed_callback, nullptr);

        // Fields the host owns stay as it set them (zero here).
        EXPECT_EQ(dev->dev_num, 0);
        EXPECT_EQ(dev->bioinfo.biodata, nullptr);
        EXPECT_EQ(dev->bio_priv, nullptr);
        EXPECT_EQ(dev->max_user, 0);
        EXPECT_EQ(dev->max_sample, 0);
        EXPECT_EQ(dev->sample_times, 0);
        EXPECT_EQ(dev->plugin_handle, nullptr);
        EXPECT_EQ(dev->usb_info.driver_data, 0u);

        // priv() dereferences dev_priv without a check, so a missing record has to end the test
        // before the next line.
        ASSERT_NE(dev->dev_priv, nullptr);
        const kvt35_driver &p = host.priv();
        EXPECT_EQ(p.stop, 0);
        EXPECT_EQ(p.hDev, 0);
        EXPECT_EQ(p.width, 0);
        EXPECT_EQ(p.height, 0);
        // The whole buffer is checked, not just its first byte. The zero start is also why the
        // extended message is an empty text, not null, before an operation has written one. ASSERT
        // stops at the first wrong byte, so a dirty buffer gives one failure, not one per byte.
        for (int i = 0; i < kTextBytes; i++)
            ASSERT_EQ(p.extra_info[i], 0) << "extra_info byte " << i;
    }
}

// Looks names up in the loaded plug-in's handle. The hidden names are a sample of the internal
// functions and the id table; a new internal function that is exported by mistake goes unnoticed
// unless its name is added to the list.
TEST(Configure, ExportsOnlyTheEntryPoints)
{
    Host host;
    EXPECT_NE(dlsym(host.plugin(), "kvt35_fp_find"), nullptr);
    for (const char *hidden : {"kvt35_ops_open", "openDevice", "buf_alloc", "finger_capture",
                               "internel_search", "bio_drv_demo_id_table"})
        EXPECT_EQ(dlsym(host.plugin(), hidden), nullptr) << hidden;
}

// One notification id and the text the driver must answer with. The id is set directly through the
// framework, so no sensor operation is needed to reach it.
struct MessageRow {
    const char *name;
    int id;
    const char *text; /* null: the driver has none */
};

// An empty text and null are different answers: "" demands a valid pointer to an empty string,
// while null demands that no pointer comes back. The ids one below kNotifyExtended and one above
// kNotifyIdentifying pin both ends of the driver's range, so a message added at either end needs
// its row here changed too.
const MessageRow kMessageRows[] = {
    {"extended message after configure", kNotifyExtended, ""},
    {"need press", kNotifyNeedPress, "请按压指纹"},
    {"need lift", kNotifyNeedLift, "请抬起指纹"},
    {"generating template", kNotifyGenTemplate, "合成模版，请稍后..."},
    {"identifying", kNotifyIdentifying, "认证中，请稍后..."},
    {"below the driver's ids", kNotifyExtended - 1, nullptr},
    {"above the driver's ids", kNotifyIdentifying + 1, nullptr},
    {"framework's stop by user", NOTIFY_COMM_STOP_BY_USER, nullptr},
    {"framework's enroll failed", NOTIFY_ENROLL_FAIL, nullptr},
};

TEST(Messages, TextForEachId)
{
    for (const MessageRow &row : kMessageRows) {
        SCOPED_TRACE(row.name);
        Host host;
        bio_set_notify_abs_mid(host.dev(), row.id);
        // Setting the id is itself recorded as a "notify N" event. Dropping it leaves just the log
        // line of the text query, which is expected even for ids without a text.
        host.clear();
        const char *text = host.notify_text();
        if (row.text)
            EXPECT_STREQ(text, row.text);
        else
            EXPECT_EQ(text, nullptr);
        EXPECT_EQ(joined(host.events()),
                  joined({"info kvt35_ops_get_notify_mid_mesg, id: " + std::to_string(row.id)}));
    }
}

// Comparing the pointers, not just the texts, shows that the driver hands out extra_info itself
// and no copy. A caller must therefore read the text before a later operation overwrites the
// buffer or the record is freed.
TEST(Messages, ExtendedMessageIsTheRecordsBuffer)
{
    Host host;
    ASSERT_EQ(host.dev()->ops_open(host.dev()), 0);
    const char *text = host.notify_text();
    EXPECT_STREQ(text, "打开设备成功");
    EXPECT_EQ(text, host.priv().extra_info);
}

struct InfoOpRow {
    const char *name;
    // Gives operations with different signatures one form, in which null means the expected
    // outcome. For driver init, a return of 0 becomes null and any other value becomes the device
    // pointer, which fails the check; attach and detach return nothing, so for them the log line
    // is the whole test.
    std::function<const void *(bio_dev *)> call;
    const char *log;
};

TEST(Housekeeping, InformationalOperationsOnlyLog)
{
    const InfoOpRow rows[] = {
        {"driver init",
         [](bio_dev *d) -> const void * { return d->ops_driver_init(d) == 0 ? nullptr : d; },
         "info init kvt35"},
        {"attach",
         [](bio_dev *d) -> const void * {
             d->ops_attach(d);
             return nullptr;
         },
         "info kvt35_ops_attach 1"},
        {"detach",
         [](bio_dev *d) -> const void * {
             d->ops_detach(d);
             return nullptr;
         },
         "info kvt35_ops_detach 1"},
        {"device status text",
         [](bio_dev *d) -> const void * { return d->ops_get_dev_status_mesg(d); },
         "info kvt35_ops_get_dev_status_mesg 1"},
        {"result text", [](bio_dev *d) -> const void * { return d->ops_get_ops_result_mesg(d); },
         "info kvt35_ops_get_ops_result_mesg 1"},
        {"fp find",
         [](bio_dev *d) -> const void * {
             // RTLD_NOLOAD opens nothing new: it yields a handle to the copy Host has already
             // loaded and adds a reference to it, which the dlclose below gives back. The plug-in
             // stays loaded for the rest of the test.
             void *plugin = dlopen(plugin_path(), RTLD_NOW | RTLD_NOLOAD);
             // decltype takes the function's type from its declaration without using the symbol,
             // so this needs no link against the plug-in. If the lookup fails, the next line
             // returns the device pointer and the row fails instead of calling through null.
             auto find = reinterpret_cast<decltype(&kvt35_fp_find)>(dlsym(plugin, "kvt35_fp_find"));
             const void *found = find ? static_cast<const void *>(find(d, 1, 0, -1)) : d;
             dlclose(plugin);
             return found;
         },
         "info kvt35_fp_find 1"},
    };
    for (const InfoOpRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        host.clear();
        EXPECT_EQ(row.call(host.dev()), nullptr);
        EXPECT_EQ(joined(host.events()), joined({row.log}));
    }
}

// No operation is running, so there is nothing to wait for, whatever the waiting time, negative
// and extreme values included. A sleep in the driver would show up as a "pause" event, so a stream
// with the log line alone proves that it returned without one.
TEST(Stop, AnyWaitingTimeSetsTheFlagAndReturnsAtOnce)
{
    for (int waiting_ms : {0, -1, 3000, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(waiting_ms);
        Host host;
        host.clear();
        EXPECT_EQ(host.stop(waiting_ms), 0);
        EXPECT_EQ(host.priv().stop, 1);
        EXPECT_EQ(joined(host.events()), joined({host.stop_event()}));
    }
}

// The flag set by a stop request outlives the call. Opening neither fails because of it nor clears
// it.
TEST(Stop, PendingStopDoesNotAffectOpen)
{
    Host host;
    host.stop();
    EXPECT_EQ(host.dev()->ops_open(host.dev()), 0);
    EXPECT_EQ(host.priv().stop, 1);
}

// The first call sets dev_priv to null, which leaves the second with no record to release. The
// second must therefore cope with a null record and still write its log line.
TEST(Free, TwiceLogsTwiceAndReleasesOnce)
{
    Host host;
    bio_dev *dev = host.dev();
    host.clear();
    dev->ops_free(dev);
    EXPECT_EQ(dev->dev_priv, nullptr);
    dev->ops_free(dev);
    EXPECT_EQ(dev->dev_priv, nullptr);
    EXPECT_EQ(joined(host.events()), joined({"info kvt35_ops_free 1", "info kvt35_ops_free 1"}));
}

// The count the simulated sensor reports, negative for an SDK error, and what the driver makes of
// it.
struct DiscoverRow {
    const char *name;
    int sensors;
    int returns;
};

// A positive count is returned as it is, while zero and every negative count become -1: with
// "devices -42" the log says count: -42 but the host gets -1. The return value can't tell an
// absent sensor from a failing SDK; the log can. A disabled device is counted just the same.
TEST(Discover, CountsSensorsWithoutOpening)
{
    const DiscoverRow rows[] = {
        {"no sensor", 0, -1},
        {"two sensors", 2, 2},
        {"SDK failure", -1, -1},
        {"other failure", -42, -1},
    };
    for (bool enabled : {true, false}) {
        for (const DiscoverRow &row : rows) {
            SCOPED_TRACE(std::string(row.name) + (enabled ? "" : ", disabled"));
            Host host(enabled);
            host.scenario(("devices " + std::to_string(row.sensors)).c_str());
            host.clear();
            EXPECT_EQ(host.dev()->ops_discover(host.dev()), row.returns);
            std::string n = std::to_string(row.sensors);
            EXPECT_EQ(joined(host.events()), joined({"sdk KT_GetDeviceCount() = " + n,
                                                     "info kvt35_ops_discover, count: " + n}));
        }
    }
}

struct OpenRow {
    const char *name;
    bool enabled;
    const char *scenario;
    int returns;
    Events events; /* after the entry log and the three resets */
};

// Opening goes through KT_Init, KT_OpenDevice and KT_GetImageInfo, and the first failure ends it,
// so no later step appears in that row's stream. The order of reports differs by outcome: a
// failure gives result and notification before the status returns to idle, a success sets idle
// first. A disabled device reaches no SDK call and keeps the disabled status.
TEST(Open, EachStepAndItsReport)
{
    const Events resets = {"info open kvt35", status(DEVS_COMM_IDLE), result(OPS_COMM_SUCCESS),
                           notify(NOTIFY_COMM_IDLE)};
    // In a script, "open 0 4" makes KT_OpenDevice return 0 and hand out handle 4, which then shows
    // in the driver's log as hDev=4; a newline separates commands. The trailing "\r" belongs to
    // the driver's log text and has to match.
    const OpenRow rows[] = {
        {"disabled",
         false,
         "",
         -1,
         {status(DEVS_COMM_DISABLE), result(OPS_COMM_ERROR), notify(NOTIFY_COMM_DISABLE)}},
        {"init fails",
         true,
         "init 5",
         -1,
         {status(DEVS_OPEN_DOING), "sdk KT_Init() = 5", "info 初始化sdk失败，code:5 \r",
          result(OPS_OPEN_ERROR), notify(NOTIFY_OPEN_FAIL), status(DEVS_COMM_IDLE)}},
        {"open fails",
         true,
         "open -7",
         -1,
         {status(DEVS_OPEN_DOING), "sdk KT_Init() = 0", "sdk KT_OpenDevice(0) = -7",
          "info 打开设备失败，code:-7 \r", result(OPS_OPEN_ERROR), notify(NOTIFY_OPEN_FAIL),
          status(DEVS_COMM_IDLE)}},
        {"image info fails",
         true,
         "open 0 4\nimageinfo 9",
         -1,
         {status(DEVS_OPEN_DOING), "sdk KT_Init() = 0", "sdk KT_OpenDevice(0) = 0",
          "info 打开设备成功 hDev=4 \r", "sdk KT_GetImageInfo() = 9",
          "info 获取图形信息失败，code:9 \r", result(OPS_OPEN_ERROR), notify(NOTIFY_OPEN_FAIL),
          status(DEVS_COMM_IDLE)}},
        {"success",
         true,
         "open 0 4\nsize 160 120",
         0,
         {status(DEVS_OPEN_DOING), "sdk KT_Init() = 0", "sdk KT_OpenDevice(0) = 0",
          "info 打开设备成功 hDev=4 \r", "sdk KT_GetImageInfo() = 0", status(DEVS_COMM_IDLE),
          result(OPS_OPEN_SUCCESS), notify(kNotifyExtended)}},
    };
    for (const OpenRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host host(row.enabled);
        host.scenario(row.scenario);
        host.clear();
        EXPECT_EQ(host.dev()->ops_open(host.dev()), row.returns);
        Events expected = resets;
        expected.insert(expected.end(), row.events.begin(), row.events.end());
        EXPECT_EQ(joined(host.events()), joined(expected));
    }
}

// Handle, width and height are three different numbers, so a mix-up between the fields can't pass.
TEST(Open, SuccessKeepsHandleAndSize)
{
    Host host;
    host.scenario("open 0 4\nsize 160 120");
    ASSERT_EQ(host.dev()->ops_open(host.dev()), 0);
    const kvt35_driver &p = host.priv();
    EXPECT_EQ(p.hDev, 4);
    EXPECT_EQ(p.width, 160);
    EXPECT_EQ(p.height, 120);
    EXPECT_STREQ(host.notify_text(), "打开设备成功");
}

// The first open stores 160 by 120, and the second gets as far as KT_GetImageInfo, which returns
// 3. The old size must not survive that, or a later capture would rely on it. The handle stays,
// because KT_OpenDevice itself succeeded; 1 is what the simulated sensor hands out when the script
// names none.
TEST(Open, FailureResetsTheSizeOfAnEarlierOpen)
{
    Host host;
    host.scenario("size 160 120");
    ASSERT_EQ(host.dev()->ops_open(host.dev()), 0);
    host.scenario("imageinfo 3");
    EXPECT_EQ(host.dev()->ops_open(host.dev()), -1);
    const kvt35_driver &p = host.priv();
    EXPECT_EQ(p.width, 0);
    EXPECT_EQ(p.height, 0);
    EXPECT_EQ(p.hDev, 1);
}

/* A failed KT_GetImageInfo's out-values are no size, whatever it wrote: the
 * record keeps 0 and a capture then fails cleanly, sizing no buffer. */
struct FailedInfoRow {
    const char *name;
    const char *scenario; /* of the second open */
};

TEST(Open, FailedImageInfoLeavesNoSizeAndCaptureFailsCleanly)
{
    const FailedInfoRow rows[] = {
        {"fails and writes nothing", "imageinfo 5"},
        {"fails and writes a size all the same", "imageinfo 5 sizes\nsize 10 10"},
    };
    for (const FailedInfoRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        bio_dev *dev = host.dev();
        ASSERT_EQ(dev->ops_open(dev), 0);
        host.scenario(row.scenario);
        ASSERT_EQ(dev->ops_open(dev), -1);
        EXPECT_EQ(host.priv().width, 0);
        EXPECT_EQ(host.priv().height, 0);
        // A finger is ready, so the capture can't be failing for want of one: the zero size is the
        // sole cause.
        host.scenario("press alice");
        host.clear();
        EXPECT_EQ(dev->ops_capture(dev, ACTION_START), nullptr);
        Events events = host.events();
        EXPECT_TRUE(contains(events, "error 图像尺寸无效，width:0 height:0，请先打开设备 \r"))
            << joined(events);
        // No SDK call at all: the size is checked before an image is asked for.
        EXPECT_EQ(joined(host.only({"sdk"})), "");
        // Two layers of reports follow each other: the capture error first, then a general error
        // and idle again. A host that reads the result after the call finds OPS_COMM_ERROR, while
        // the last notification is still NOTIFY_CAPTURE_ERROR.
        EXPECT_EQ(
            joined(host.only({"status", "result", "notify"})),
            joined({status(DEVS_CAPTURE_DOING), notify(kNotifyIdentifying), notify(kNotifyExtended),
                    result(OPS_CAPTURE_ERROR), notify(NOTIFY_CAPTURE_ERROR), status(DEVS_COMM_IDLE),
                    result(OPS_COMM_ERROR), status(DEVS_COMM_IDLE)}));
    }
}

struct CloseRow {
    const char *name;
    bool enabled;
    bool open_first;
    Events events;
};

// Closing depends on neither an earlier open nor the enable flag. A disabled device adds its three
// reports but still goes on to KT_CloseDevice and then KT_Free, in that order.
TEST(Close, AlwaysClosesTheSensor)
{
    const CloseRow rows[] = {
        {"without an open",
         true,
         false,
         {"info kvt35_ops_close 1", "sdk KT_CloseDevice(0) = 0", "sdk KT_Free() = 0"}},
        {"after an open",
         true,
         true,
         {"info kvt35_ops_close 1", "sdk KT_CloseDevice(6) = 0", "sdk KT_Free() = 0"}},
        {"disabled",
         false,
         false,
         {"info kvt35_ops_close 1", status(DEVS_COMM_DISABLE), result(OPS_COMM_ERROR),
          notify(NOTIFY_COMM_DISABLE), "sdk KT_CloseDevice(0) = 0", "sdk KT_Free() = 0"}},
    };
    for (const CloseRow &row : rows) {
        SCOPED_TRACE(row.name);
        Host host(row.enabled);
        // The script applies to every row, but handle 6 reaches the record only when the row opens
        // the device. The other rows close handle 0, the value left by configuring.
        host.scenario("open 0 6");
        if (row.open_first) {
            ASSERT_EQ(host.dev()->ops_open(host.dev()), 0);
        }
        host.clear();
        host.dev()->ops_close(host.dev());
        EXPECT_EQ(joined(host.events()), joined(row.events));
    }
}

} // namespace
