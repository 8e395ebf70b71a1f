# Read by cpack before it packages: refuses a build with test hooks, whose
# program would honour TARVO_TEST_ROOT on users' machines.
if(CPACK_TARVO_TEST_HOOKS)
    message(FATAL_ERROR "Packages are built with -DTARVO_TEST_HOOKS=OFF "
                        "(and -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF)")
endif()
