# A newcomer's project that is built once before the library can be found, and again once
# pkg-config finds it, with nothing else changed: the second build must link and run.
#   cmake -DCARGO=cargo -DCRATE=bindings/rust -DLIB_DIR=lib -DTARGET_DIR=dir -P RustLateLibrary.cmake
string(RANDOM LENGTH 10 suffix)
set(project "$ENV{TMPDIR}")
if(NOT project)
  set(project "/tmp")
endif()
set(project "${project}/zvpc-rs-late-${suffix}")
file(MAKE_DIRECTORY "${project}/src" "${project}/pkgconfig")
file(WRITE "${project}/Cargo.toml"
     "[package]\nname = \"late\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
     "[dependencies]\nzv-processcontrol = { path = \"${CRATE}\" }\n")
file(WRITE "${project}/src/main.rs"
     "fn main() {\n"
     "    let selector = zv_processcontrol::Selector::new().name(\"zvpc-rs-late-none\");\n"
     "    assert_eq!(zv_processcontrol::count(&selector), Ok(0));\n"
     "}\n")

unset(ENV{ZVPC_LIB_DIR})
unset(ENV{ZVPC_FIXTURE})
set(ENV{PKG_CONFIG_PATH} "${project}/pkgconfig")
unset(ENV{LD_LIBRARY_PATH})
set(ENV{CARGO_TARGET_DIR} "${TARGET_DIR}")
# A target folder of its own, so that no earlier run's build script output counts.
file(REMOVE_RECURSE "${TARGET_DIR}")
execute_process(COMMAND "${CARGO}" run --offline --quiet WORKING_DIRECTORY "${project}"
                RESULT_VARIABLE first OUTPUT_QUIET ERROR_QUIET)
# As `cmake --install` would have put it, with the same variables set.
file(WRITE "${project}/pkgconfig/libzvprocesscontrol.pc"
     "libdir=${LIB_DIR}\n\nName: libzvprocesscontrol\nDescription: the library\n"
     "Version: 1.8.0\nLibs: -L\${libdir} -lzvprocesscontrol\n")
execute_process(COMMAND "${CARGO}" run --offline --quiet WORKING_DIRECTORY "${project}"
                RESULT_VARIABLE second)
file(REMOVE_RECURSE "${project}")
if(first EQUAL 0)
  message(FATAL_ERROR "The first build linked, with no library to find")
endif()
if(NOT second EQUAL 0)
  message(FATAL_ERROR "Once pkg-config finds the library, the build still fails: ${second}")
endif()
