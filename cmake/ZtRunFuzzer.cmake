# Runs one libFuzzer target for SECONDS over its seeds (and what earlier runs found) and fails
# when it reports anything. Called by the fuzz tests: cmake -DFUZZER=... -DSEEDS=... -DWORK=...
# -DSECONDS=... -DINPUT_TIMEOUT=... -P ZtRunFuzzer.cmake
foreach(required FUZZER SEEDS WORK SECONDS INPUT_TIMEOUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "ZtRunFuzzer.cmake needs -D${required}=...")
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/findings)
# New inputs go to the first folder only, so the seeds in the repository are never changed.
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=${INPUT_TIMEOUT} -rss_limit_mb=3072
          -print_final_stats=1 -artifact_prefix=${WORK}/findings/ ${WORK}/corpus ${SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a problem (exit ${result}); the input is in ${WORK}/findings")
endif()
