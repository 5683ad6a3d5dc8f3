// The exchange sort every descending sort of the library uses. Later stages
// depend on the order it leaves among equal keys, so it is kept exactly:
// for each i, every later element with a strictly greater key is swapped in.
#pragma once

#include <cstdint>

namespace ridgemx {

template <typename T, typename Key>
void ExchangeSortDescending(T* data, int16_t count, Key key) {
    for (int32_t i = 0; i + 1 < count; i++) {
        for (int32_t j = i + 1; j < count; j++) {
            if (key(data[j]) > key(data[i])) {
                T t = data[i];
                data[i] = data[j];
                data[j] = t;
            }
        }
    }
}

}  // namespace ridgemx
