# Writes the text file IN as a C++ raw string constant NAME into the header OUT.
file(READ ${IN} text)
file(WRITE ${OUT} "#pragma once\ninline constexpr const char ${NAME}[] = R\"orbin_src(${text})orbin_src\";\n")
