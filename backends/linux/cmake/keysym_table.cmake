# Writes {keysym, code point} pairs for every keysym that keysymdef.h documents with an exact
# Unicode equivalent ("/* U+XXXX ... */"), sorted as the header lists them.
file(STRINGS ${IN} lines REGEX "^#define XK_[A-Za-z0-9_]+ +0x[0-9a-fA-F]+ +/\\* U\\+[0-9A-Fa-f]+ ")
set(body "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^#define XK_[A-Za-z0-9_]+ +(0x[0-9a-fA-F]+) +/\\* U\\+([0-9A-Fa-f]+) .*$" "{\\1, 0x\\2}," pair "${line}")
  string(APPEND body "${pair}\n")
endforeach()
file(WRITE ${OUT}.tmp "${body}")
file(RENAME ${OUT}.tmp ${OUT})
