// Result<T, E>: a value or a failure, returned instead of throwing across module boundaries.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vyn {

// Marks a value as the success, which keeps Result<T, E> unambiguous even when T and E are the
// same type.
template <class T>
struct Ok {
    T value;
};
// Deduces from a by-value parameter, so Ok("x") holds a const char* that Result<std::string, E>
// then converts.
template <class T>
Ok(T) -> Ok<T>;

template <class E>
struct Err {
    E error;
};
template <class E>
Err(E) -> Err<E>;

// Ok() with no argument, for Result<void, E>.
struct OkVoid {};
inline OkVoid ok() { return {}; }

// Holds exactly one of the two outcomes, and the variant index tells which: 0 is the value, 1 the
// error. Every constructor picks the alternative by index, not by type, so T and E may coincide.
template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <class U>
        requires std::is_constructible_v<T, U>
    Result(Ok<U> ok) : v_(std::in_place_index<0>, std::move(ok.value)) {}

    template <class U>
        requires std::is_constructible_v<E, U>
    Result(Err<U> err) : v_(std::in_place_index<1>, std::move(err.error)) {}

    // A plain value converts implicitly when it cannot be mistaken for the error.
    template <class U>
        requires(!std::is_same_v<T, E> && std::is_constructible_v<T, U> &&
                 !std::is_constructible_v<E, U> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    // The reference points into this expiring Result, so the value must be moved out before the
    // full expression ends.
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & {
        // Callers test ok() first. With asserts compiled out, std::get still throws
        // std::bad_variant_access on the wrong alternative.
        assert(!ok());
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

private:
    std::variant<T, E> v_;
};

// A variant cannot hold void, so success is stored as the absence of an error.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // A default-constructed Result<void, E> is a success.
    Result() = default;
    Result(OkVoid) {}
    template <class U>
        requires std::is_constructible_v<E, U>
    Result(Err<U> err) : e_(std::move(err.error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }

    E& error() & {
        // Reading the optional requires a failed Result; once asserts are compiled out, nothing
        // else checks this.
        assert(!ok());
        return *e_;
    }
    const E& error() const& {
        assert(!ok());
        return *e_;
    }
    E&& error() && {
        assert(!ok());
        return std::move(*e_);
    }

private:
    std::optional<E> e_;
};

}  // namespace vyn
