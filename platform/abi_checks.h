// Compile-time checks of what crosses the library's boundary.
//
// 32-bit ARM has two calling conventions for floating point: Android's
// armeabi-v7a passes float and double arguments and results in core
// registers (softfp), Debian's armhf in VFP registers (hard-float), and so
// does any aggregate made of floats. Code built for one calls code built for
// the other without any complaint from the linker, and every such value
// arrives as garbage. So nothing but integers, enums and pointers may cross
// the boundary: every function the library exports, imports or is called
// back through is checked with HUSHTONE_ASSERT_NO_FLOAT_ABI next to its
// declaration. Arguments of a variadic call are passed in core registers in
// both conventions; only the fixed ones are checked.
#pragma once

#ifdef __cplusplus
#include <type_traits>

namespace hushtone_abi {

template <typename T>
constexpr bool passes_in_core_registers() {
    return !std::is_floating_point<T>::value && !std::is_class<T>::value &&
           !std::is_union<T>::value;
}

template <typename F>
struct no_float_abi : std::false_type {};

template <typename R, typename... A>
struct no_float_abi<R(A...)>
    : std::integral_constant<bool, passes_in_core_registers<R>() &&
                                       (passes_in_core_registers<A>() && ... && true)> {};

template <typename R, typename... A>
struct no_float_abi<R(A..., ...)> : no_float_abi<R(A...)> {};

template <typename R, typename... A>
struct no_float_abi<R(A...) noexcept> : no_float_abi<R(A...)> {};

template <typename R, typename... A>
struct no_float_abi<R(A..., ...) noexcept> : no_float_abi<R(A...)> {};

template <typename F>
struct no_float_abi<F *> : no_float_abi<F> {};

// The check itself must see what it is there to see.
struct FloatPair {
    float a, b;
};
static_assert(no_float_abi<int(int, const char *, void *)>::value, "integers and pointers pass");
static_assert(no_float_abi<void (*)(int, ...)>::value, "variadic arguments are not checked");
static_assert(!no_float_abi<int(int, float)>::value, "a float argument is caught");
static_assert(!no_float_abi<double(void)>::value, "a double result is caught");
static_assert(!no_float_abi<void (*)(FloatPair)>::value, "an aggregate by value is caught");
static_assert(!no_float_abi<void(int, long double, ...)>::value, "a fixed float before ...");

}  // namespace hushtone_abi

// The type of a function with attributes (format, nonnull) sheds them as a
// template argument, which is all the check needs.
#define HUSHTONE_ABI_CHECK(type, text)                                                 \
    _Pragma("GCC diagnostic push")                                                     \
        _Pragma("GCC diagnostic ignored \"-Wignored-attributes\"") static_assert(        \
            ::hushtone_abi::no_float_abi<std::remove_cv_t<type>>::value,               \
            text " passes a float or an aggregate by value across the boundary");     \
    _Pragma("GCC diagnostic pop") static_assert(true, "takes the caller's semicolon")
// `what` is a function or a function pointer (a table slot, a callback).
#define HUSHTONE_ASSERT_NO_FLOAT_ABI(what) HUSHTONE_ABI_CHECK(decltype(what), #what)
// The same for a function or function pointer type.
#define HUSHTONE_ASSERT_NO_FLOAT_ABI_TYPE(type) HUSHTONE_ABI_CHECK(type, #type)

#else
#define HUSHTONE_ASSERT_NO_FLOAT_ABI(what)
#define HUSHTONE_ASSERT_NO_FLOAT_ABI_TYPE(type)
#endif
