#pragma once
// A value or one failure message. Failures are values: every module returns `result<T>` and never
// throws across its border; the message is the final text that reaches the user (or the text of a
// lower layer that a caller may wrap with its own prefix).
//
//   result<int> r = parse(x);
//   if (!r) return r.error();          // pass the failure on unchanged
//   use(*r);
//
// `errno_value` keeps the operating-system error number where there is one (0 otherwise), so a
// caller can tell "not found" from other failures without parsing the text.

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velt {

struct failure {
    std::string message;
    int errno_value = 0;
};

// The system's description of an operating-system error followed by " (os error N)".
std::string os_error_text(int errno_value);

// An error carrying `os_error_text(errno_value)`.
failure os_error(int errno_value);

// An error whose text is `prefix` + ": " + the lower layer's text (errno kept).
failure wrap(std::string_view prefix, const failure& inner);

inline failure fail(std::string message) { return failure{std::move(message), 0}; }

template <class T>
class [[nodiscard]] result {
public:
    result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
    result(failure e) : m_value(std::in_place_index<1>, std::move(e)) {}

    bool ok() const noexcept { return m_value.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(m_value); }
    const T& value() const& { return std::get<0>(m_value); }
    T&& value() && { return std::get<0>(std::move(m_value)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const velt::failure& error() const { return std::get<1>(m_value); }
    const std::string& message() const { return error().message; }

private:
    std::variant<T, velt::failure> m_value;
};

template <>
class [[nodiscard]] result<void> {
public:
    result() = default;
    result(failure e) : m_error(std::move(e)), m_failed(true) {}

    bool ok() const noexcept { return !m_failed; }
    explicit operator bool() const noexcept { return ok(); }
    const velt::failure& error() const { return m_error; }
    const std::string& message() const { return m_error.message; }

private:
    velt::failure m_error;
    bool m_failed = false;
};

using status = result<void>;

}  // namespace velt
