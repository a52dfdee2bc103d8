# Builds a new cargo project that depends on the crate by path, with only the environment that
# the crate's README tells a newcomer to set (ZVPC_LIB_DIR for a build tree, PKG_CONFIG_PATH for
# an install), and runs it with `cargo run` and then alone with nothing set.
#   cmake -DCARGO=cargo -DCRATE=bindings/rust -DSOURCE=main.rs (-DLIB_DIR=lib | -DPKG_CONFIG_DIR=dir)
#         -DFIXTURE=program -DTARGET_DIR=dir -P RustConsumer.cmake
string(RANDOM LENGTH 10 suffix)
set(project "$ENV{TMPDIR}")
if(NOT project)
  set(project "/tmp")
endif()
set(project "${project}/zvpc-rs-install-${suffix}")
file(MAKE_DIRECTORY "${project}/src" "${project}/run")
file(WRITE "${project}/Cargo.toml"
     "[package]\nname = \"consumer\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
     "[dependencies]\nzv-processcontrol = { path = \"${CRATE}\" }\n")
file(COPY_FILE "${SOURCE}" "${project}/src/main.rs")

# Nothing of the binding's own test run leaks in, and nothing but the build's ZVPC_LIB_DIR tells
# the program where the library is.
unset(ENV{ZVPC_FIXTURE})
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{ZVPC_LIB_DIR})
if(LIB_DIR)
  set(ENV{ZVPC_LIB_DIR} "${LIB_DIR}")
else()
  set(ENV{PKG_CONFIG_PATH} "${PKG_CONFIG_DIR}")
endif()
set(ENV{CARGO_TARGET_DIR} "${TARGET_DIR}")
execute_process(
  COMMAND "${CARGO}" run --offline --quiet -- "${FIXTURE}" "${project}/run"
  WORKING_DIRECTORY "${project}"
  RESULT_VARIABLE result)
if(result EQUAL 0)
  unset(ENV{ZVPC_LIB_DIR})
  unset(ENV{PKG_CONFIG_PATH})
  execute_process(COMMAND "${TARGET_DIR}/debug/consumer" "${FIXTURE}" "${project}/run"
                  WORKING_DIRECTORY "${project}" RESULT_VARIABLE result)
endif()
file(REMOVE_RECURSE "${project}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The consumer failed: ${result}")
endif()
