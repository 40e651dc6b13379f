// Calendar, system version and the application report.
#include "core/runtime.hpp"

#include <cstring>
#include <ctime>

#include "quelvo.h"

namespace sim
{

// Answers the calendar and system version calls, and records the application reports that programs
// send. The functions in sim set or read the shared record rt().reports, and the extern "C" calls
// use the same record, each under its mutex. A calendar or version setting therefore takes effect
// with the next call.
std::vector<ApplicationInfo> applicationInfoReports()
{
    auto& reports = detail::rt().reports;
    std::lock_guard<std::mutex> lock(reports.mutex);
    return reports.applicationInfo;
}

int exitUsrRootCalls()
{
    auto& reports = detail::rt().reports;
    std::lock_guard<std::mutex> lock(reports.mutex);
    return reports.exitUsrRoot;
}

// An empty optional puts qvGetCalendar() back on the host's clock.
void setCalendar(std::optional<std::tm> calendar)
{
    auto& reports = detail::rt().reports;
    std::lock_guard<std::mutex> lock(reports.mutex);
    reports.calendar = calendar;
}

void setVersionReplyTerminated(bool terminated)
{
    auto& reports = detail::rt().reports;
    std::lock_guard<std::mutex> lock(reports.mutex);
    reports.versionReplyTerminated = terminated;
}

} // namespace sim

namespace
{
// A field filled to its last byte has no terminator, so the search stops at the field's size: a
// 4-byte field holding "ABCD" gives those four characters and nothing beyond.
std::string boundedText(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}
} // namespace

using sim::detail::callSite;
using sim::detail::consume;

extern "C"
{

    int qvGetCalendar(QV_CALENDAR_RSP_DATA* rsp)
    {
        static auto& site = callSite("qvGetCalendar");
        if (auto code = consume(site, ERROR))
        {
            return *code;
        }
        if (rsp == nullptr)
        {
            return ERROR;
        }
        std::tm now{};
        auto& reports = sim::detail::rt().reports;
        {
            std::lock_guard<std::mutex> lock(reports.mutex);
            if (reports.calendar)
            {
                now = *reports.calendar;
            }
            else
            {
                const std::time_t t = std::time(nullptr);
                localtime_r(&t, &now);
            }
        }
        // std::tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1. A
        // calendar passed to setCalendar() must follow the same convention.
        rsp->usYear = static_cast<UINT16>(now.tm_year + 1900);
        rsp->usMonth = static_cast<UINT16>(now.tm_mon + 1);
        rsp->usDay = static_cast<UINT16>(now.tm_mday);
        rsp->usHour = static_cast<UINT16>(now.tm_hour);
        rsp->usMin = static_cast<UINT16>(now.tm_min);
        rsp->usSec = static_cast<UINT16>(now.tm_sec);
        return OK;
    }

    int qvGetSysVersionNo(QV_SYS_VERSION_NO_RSP_DATA* rsp)
    {
        static auto& site = callSite("qvGetSysVersionNo");
        if (auto code = consume(site, ERROR))
        {
            return *code;
        }
        if (rsp == nullptr)
        {
            return ERROR;
        }
        // Clearing first supplies the terminator for a version shorter than its field.
        std::memset(rsp, 0, sizeof *rsp);
        const std::string& version = sim::detail::rt().settings.systemVersion;
        bool terminated = true;
        {
            auto& reports = sim::detail::rt().reports;
            std::lock_guard<std::mutex> lock(reports.mutex);
            terminated = reports.versionReplyTerminated;
        }
        // In an 8-byte field, a 10-character version would keep 7 characters and a terminator, or
        // all 8 bytes without one.
        const size_t room = terminated ? sizeof rsp->sys_version - 1 : sizeof rsp->sys_version;
        std::memcpy(rsp->sys_version, version.data(), std::min(version.size(), room));
        if (!terminated)
        {
            // With non-zero filler, no byte of reserved can pass for the missing terminator.
            std::memset(rsp->reserved, '9', sizeof rsp->reserved);
        }
        return OK;
    }

    int qvApplicationInfoNotify(const QV_APPLICATION_INFO_SEND_DATA* send, QV_STD_RSP_DATA* rsp)
    {
        static auto& site = callSite("qvApplicationInfoNotify");
        if (auto code = consume(site, ERROR))
        {
            return *code;
        }
        if (send == nullptr)
        {
            return ERROR;
        }
        // The texts are copied out, so the report does not depend on the caller's buffer after the
        // call.
        sim::ApplicationInfo info{boundedText(send->name, sizeof send->name),
                                  boundedText(send->version, sizeof send->version),
                                  boundedText(send->comment, sizeof send->comment)};
        {
            auto& reports = sim::detail::rt().reports;
            std::lock_guard<std::mutex> lock(reports.mutex);
            reports.applicationInfo.push_back(info);
        }
        // The response is optional; the report is recorded either way.
        if (rsp != nullptr)
        {
            rsp->errNo = 0;
        }
        return OK;
    }

} // extern "C"
