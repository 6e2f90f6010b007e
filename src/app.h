// app: program-wide constants shared by every module.
#pragma once

#include <string_view>

namespace qv {

inline constexpr std::string_view AppVersion = "1.0.4";
inline constexpr std::string_view UserAgent = "QuorvexSync/1.0.4";
inline constexpr std::string_view UIHost = "127.0.0.1";
inline constexpr int UIPort = 47321;
inline constexpr std::string_view UIAddress = "127.0.0.1:47321";
inline constexpr std::string_view UIURL = "http://127.0.0.1:47321/";
// The service's API base when neither config.json nor QUORVEX_SERVER names one.
// Under the reserved .example domain so that nothing real is contacted by
// accident; pointing at the real service is a matter of QUORVEX_SERVER.
inline constexpr std::string_view BuiltInServer = "https://app.quorvex.example";

}  // namespace qv
