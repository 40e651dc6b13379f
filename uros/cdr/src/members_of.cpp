// Finding the introspection member tables behind a type support handle.
#include "layout.hpp"

#include <cstring>

namespace uros_cdr
{
namespace
{

constexpr const char* kIntrospectionId = "rosidl_typesupport_introspection_c";

bool has_introspection_id(const char* identifier)
{
    return identifier != nullptr && std::strcmp(identifier, kIntrospectionId) == 0;
}

// Serves message and service handles alike, as both have typesupport_identifier, data and func.
// The result is untyped, and each caller casts it to the table type that belongs to its handle.
template <typename Handle> const void* introspection_data(const Handle* ts)
{
    if (ts == nullptr || ts->typesupport_identifier == nullptr)
    {
        return nullptr;
    }
    if (has_introspection_id(ts->typesupport_identifier))
    {
        return ts->data;
    }
    // A dispatching handle knows its implementations by identifier.
    if (ts->func == nullptr)
    {
        return nullptr;
    }
    // The answer is checked again before use: it must be another handle that itself carries the
    // introspection identifier. Without that check, data of some other layout could be cast to a
    // member table.
    const Handle* impl = ts->func(ts, kIntrospectionId);
    if (impl == nullptr || impl == ts || !has_introspection_id(impl->typesupport_identifier))
    {
        return nullptr;
    }
    return impl->data;
}

} // namespace

} // namespace uros_cdr

extern "C" const uros_cdr_members_t* uros_cdr_members_of(const rosidl_message_type_support_t* ts)
{
    return static_cast<const uros_cdr_members_t*>(uros_cdr::introspection_data(ts));
}

extern "C" const uros_cdr_service_members_t*
uros_cdr_service_members_of(const rosidl_service_type_support_t* ts)
{
    return static_cast<const uros_cdr_service_members_t*>(uros_cdr::introspection_data(ts));
}
