// decode/number_text.hpp: numbers written the way JSON readers expect them.
//
// f64_text gives the shortest text that reads back to the same double, laid
// out like serde_json (ryu): 1.0 -> "1.0", 0.1 -> "0.1", 1e21 -> "1e21",
// 1e-7 -> "1e-7", 123.456 -> "123.456". Non-finite values have no JSON form;
// writers put null in their place (f64_text itself gives "NaN", "inf").
#pragma once
#include <string>

namespace decode {

std::string f64_text(double v);
std::string f32_text(float v);
void append_f64(std::string& out, double v);
// Plain decimal notation, never an exponent, always with a decimal point
// (1e21 -> "1000000000000000000000.0"): how serde names a float in the error
// texts of composed documents.
std::string f64_plain_text(double v);

}  // namespace decode
