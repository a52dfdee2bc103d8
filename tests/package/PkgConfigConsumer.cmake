# Builds the consumer with nothing but the compiler and pkg-config, and runs it.
#   cmake -DCXX=c++ -DPKG_CONFIG=pkg-config -DPREFIX=installed -DSOURCE=main.cpp -DBINARY=dir
#         -P PkgConfigConsumer.cmake
file(GLOB pc_dirs "${PREFIX}/lib*/pkgconfig" "${PREFIX}/lib/*/pkgconfig")
list(JOIN pc_dirs ":" pc_path)
set(ENV{PKG_CONFIG_PATH} "${pc_path}")
execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs libzvrunningprocessfinder libzvprocesscontrol
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND "${PKG_CONFIG}" --variable=libdir libzvrunningprocessfinder
                OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

file(MAKE_DIRECTORY "${BINARY}")
execute_process(COMMAND "${CXX}" -std=c++17 "${SOURCE}" ${flags} "-Wl,-rpath,${libdir}" -o
                        "${BINARY}/consumer" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${BINARY}/consumer" COMMAND_ERROR_IS_FATAL ANY)
