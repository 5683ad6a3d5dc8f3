// Arrays built from literal values for the case tables, freed on scope exit.
#pragma once

#include <initializer_list>
#include <vector>

#include "arrays.h"

namespace fplib_test {

struct Owned16 {
    ridgemx::I16Array a{nullptr, 0, 0};
    Owned16(std::initializer_list<int> values, int capacity = -1) {
        int cap = capacity < 0 ? static_cast<int>(values.size()) : capacity;
        ridgemx::CreateI16Array(static_cast<int16_t>(cap), &a);
        for (int v : values) a.data[a.count++] = static_cast<int16_t>(v);
    }
    ~Owned16() { ridgemx::FreeI16Array(&a); }
    Owned16(const Owned16&) = delete;
    Owned16& operator=(const Owned16&) = delete;
    std::vector<int> Values() const { return std::vector<int>(a.data, a.data + a.count); }
};

}  // namespace fplib_test
