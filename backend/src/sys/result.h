#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tinkerholt {

// Why an operation failed, in words that can be shown to the user as they
// stand.
struct Error {
    std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

// The value of an operation that can fail with a reason, or that reason
// (std::expected's shape, which this compiler does not have yet). Test it
// before reading the value: value() on a failure is a programming error.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The reason; empty on success.
    const std::string& error() const {
        static const std::string none;
        return ok() ? none : std::get<1>(m_state).message;
    }

private:
    std::variant<T, Error> m_state;
};

// Success with nothing to return, or the reason of a failure.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }

    const std::string& error() const {
        static const std::string none;
        return m_error ? m_error->message : none;
    }

private:
    std::optional<Error> m_error;
};

}  // namespace tinkerholt
