/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * The stream of events the test host records (see host.h), and the helpers
 * that write expected rows of it with the framework's names:
 * result(OPS_VERIFY_NO_MATCH) is the row "result 301".
 */
#ifndef KVT35_SUPPORT_EVENTS_H
#define KVT35_SUPPORT_EVENTS_H

#include <initializer_list>
#include <string>
#include <vector>

using Events = std::vector<std::string>;

/* A change of the device status, the operation result or the notification,
 * with the value after the change. */
std::string status(int value);
std::string result(int value);
std::string notify(int value);

/* The driver's own notification ids, between the framework's common ids and
 * its first operation id; the host asks the driver for their texts. */
enum DriverNotify {
    kNotifyExtended = 9, /* the text in the private record's extra_info */
    kNotifyNeedPress = 10,
    kNotifyNeedLift = 11,
    kNotifyGenTemplate = 12,
    kNotifyIdentifying = 13,
};

/* What every capture shows before its first wait: the prompt and its two
 * pauses. */
Events capture_prompt();

/* The driver's exit when the user stopped an image wait: its log line, then
 * `result_id` (what the relative setter makes of the stop under the
 * operation's status), idle, and the stop notification. */
Events stopped_wait(int result_id);

Events concat(std::initializer_list<Events> parts);
bool contains(const Events &events, const std::string &event);

/* The rows of a stream, one per line, for comparison in one assertion. */
std::string joined(const Events &events);

#endif
