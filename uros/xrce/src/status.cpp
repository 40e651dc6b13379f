/*
 * Maps a one-byte status code to a constant name through a single switch; the strings have static
 * storage, so a caller may keep the pointer and must not free it.
 */
#include "uxr/client.hpp"

namespace uxr
{

const char* status_name(uint8_t code)
{
    switch (code)
    {
    case status::kOk:
        return "OK";
    case status::kOkMatched:
        return "OK_MATCHED";
    case status::kErrDdsError:
        return "ERR_DDS_ERROR";
    case status::kErrMismatch:
        return "ERR_MISMATCH";
    case status::kErrAlreadyExists:
        return "ERR_ALREADY_EXISTS";
    case status::kErrDenied:
        return "ERR_DENIED";
    case status::kErrUnknownReference:
        return "ERR_UNKNOWN_REFERENCE";
    case status::kErrInvalidData:
        return "ERR_INVALID_DATA";
    case status::kErrIncompatible:
        return "ERR_INCOMPATIBLE";
    case status::kErrResources:
        return "ERR_RESOURCES";
    case status::kTimeout:
        return "TIMEOUT";
    case status::kNoStatus:
        return "NO_STATUS";
    // A byte can hold values without a case above; they land here, so the result is never null.
    default:
        return "UNKNOWN_STATUS";
    }
}

} // namespace uxr
