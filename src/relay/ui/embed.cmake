# Writes the page IN as a C++ raw string literal kStatusPage into OUT. The delimiter is checked
# against the page, so no text in it can end the literal early.
file(READ ${IN} PAGE)
set(DELIM "velkaro_page")
string(FIND "${PAGE}" ")${DELIM}\"" CLASH)
if(NOT CLASH EQUAL -1)
  message(FATAL_ERROR "${IN} contains the literal's delimiter )${DELIM}\"")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${IN}; edit that file.\n#include <string_view>\n\nnamespace velkaro::relay {\nextern const std::string_view kStatusPage;\nconst std::string_view kStatusPage = R\"${DELIM}(${PAGE})${DELIM}\";\n}  // namespace velkaro::relay\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
