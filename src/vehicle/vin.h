// Vehicle identification numbers, as read back from summary texts and from UDS answers.
#pragma once

#include <string>
#include <string_view>

namespace velkaro::vehicle::vin {

// True for exactly 17 characters of A-H, J-N, P, R-Z and 0-9 (upper case; I, O and Q are not
// used in VINs).
bool Valid(std::string_view text);

// The VIN that follows the first "VIN " in a summary text; empty when the 17 characters after
// it are missing or are not a valid VIN (a VIN with "?" for unprintable bytes yields nothing).
// Any thread.
std::string Of(std::string_view text);

// The VIN of the first positive ReadDataByIdentifier answer for F190 (62 F1 90 + 17 valid
// characters) anywhere in `bytes`, such as inside a DoIP or HSFZ message; empty when there is
// none. Any thread.
std::string FromUDS(std::string_view bytes);

}  // namespace velkaro::vehicle::vin
