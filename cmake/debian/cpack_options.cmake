# Read by cpack when it runs. CPack looks for a SONAME in every shared object it packages, and
# warns about each Python extension module, which rightly has none: keep that quiet.
set(CMAKE_SUPPRESS_DEVELOPER_WARNINGS ON)
