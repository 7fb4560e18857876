#pragma once

// Early return of the error of a std::expected-valued expression; keeps long
// sequences of fallible schema statements readable.
#define ZV_STORAGE_TRY(expr)                                                   \
    do {                                                                       \
        if (auto zv_try_result_ = (expr); !zv_try_result_) {                   \
            return std::unexpected(std::move(zv_try_result_).error());         \
        }                                                                      \
    } while (false)
