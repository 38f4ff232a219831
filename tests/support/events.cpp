/* SPDX-License-Identifier: LGPL-3.0-or-later */
#include "events.h"

#include <biometric_common.h>

#include <algorithm>

// Builds the text rows that tests compare with a recorded stream: one-value helpers form single
// rows, fixed sequences are assembled from them, and joining makes one string of a stream. Rows
// are matched as exact text, so a changed space here is a mismatch.
std::string status(int value)
{
    return "status " + std::to_string(value);
}

std::string result(int value)
{
    return "result " + std::to_string(value);
}

std::string notify(int value)
{
    return "notify " + std::to_string(value);
}

Events stopped_wait(int result_id)
{
    return {"info 获取指纹图像被用户终止结束", result(result_id), status(DEVS_COMM_IDLE),
            notify(NOTIFY_COMM_STOP_BY_USER)};
}

Events capture_prompt()
{
    return {
        "debug _fingerprint is being sampled. Please press your finger",
        notify(kNotifyExtended),
        "pause 1",
        "debug _Generate fingerprint characteristics",
        "pause 1",
    };
}

Events concat(std::initializer_list<Events> parts)
{
    Events out;
    for (const Events &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool contains(const Events &events, const std::string &event)
{
    return std::find(events.begin(), events.end(), event) != events.end();
}

std::string joined(const Events &events)
{
    std::string out;
    // The last row ends in a newline too, so no rows give "" while one empty row gives "\n".
    for (const auto &e : events)
        out += e + "\n";
    return out;
}
