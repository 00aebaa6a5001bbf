#pragma once

#include <concepts>
#include <optional>

// Integers in JSON. JSON has only numbers: both sides take a member as an
// integer when it is a number with no fraction that fits an int.
namespace pl::wire {

// `d` as an int when it is finite, whole and in range, else nullopt.
std::optional<int> wholeInt(double d);

// A JSON value type that tells numbers apart and reads them as double, as
// Qt's QJsonValue and its references do.
template <typename V>
concept JsonNumberSource = requires(const V& v) {
    { v.isDouble() } -> std::convertible_to<bool>;
    { v.toDouble() } -> std::convertible_to<double>;
};

// An integral JSON number, else nullopt (also for values of other types).
template <JsonNumberSource JsonValue>
std::optional<int> readInt(const JsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    return wholeInt(v.toDouble());
}

}  // namespace pl::wire
