#pragma once

#include <concepts>
#include <optional>

// Integers in JSON. JSON has only numbers: both sides take a member as an
// integer when it is a number with no fraction that fits an int.
namespace pl::wire {

// `d` as an int when it is finite, whole and in range, else nullopt.
std::optional<int> wholeInt(double d);

// Any JSON value type that tells numbers apart and reads them as double
// (Qt's QJsonValue and its references); a value of another type is nullopt.
template <typename JsonValue>
    requires requires(const JsonValue& v) {
        { v.isDouble() } -> std::convertible_to<bool>;
        { v.toDouble() } -> std::convertible_to<double>;
    }
std::optional<int> readInt(const JsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    return wholeInt(v.toDouble());
}

}  // namespace pl::wire
