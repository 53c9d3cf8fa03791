// Replaces the global allocation operators of the test executable (and so of
// the library it loads) with malloc/free, and lets a test make a chosen
// nothrow allocation fail. Allocations are told apart by what they are: one
// object of a type (`new (std::nothrow) T`, operator new) or an array
// (`new (std::nothrow) T[n]`, operator new[]), and its size. A context and a
// gain table of the same byte count (41 entries of 8 bytes and the 328-byte
// context on x86-64) are so never taken for each other.
#pragma once

#include <stddef.h>

#include <type_traits>

namespace hushtone_test {

enum class NewForm { Object, Array };

struct NothrowNew {
    NewForm form;
    size_t bytes;
};

// `new (std::nothrow) T`.
template <typename T>
constexpr NothrowNew ObjectOf() {
    return {NewForm::Object, sizeof(T)};
}

// `new (std::nothrow) T[count]`: exactly count * sizeof(T) bytes, as no
// array cookie precedes the elements of a type with a trivial destructor.
template <typename T>
constexpr NothrowNew ArrayOf(size_t count) {
    static_assert(std::is_trivially_destructible<T>::value, "no array cookie");
    return {NewForm::Array, sizeof(T) * count};
}

// The next `count` nothrow allocations of `what` return null.
void FailNothrowAllocations(NothrowNew what, int count = 1);
// No more allocations fail.
void StopFailingAllocations();
// Nothrow allocations of `what` that are still live.
size_t LiveNothrowAllocations(NothrowNew what);

}  // namespace hushtone_test
