# The updater's decoders of outside input: the job file and the health file.
plovane_add_fuzzer(fuzz_updater_files ${CMAKE_CURRENT_SOURCE_DIR}/updater_files.cpp plovane_updater_core)
# The trial record found beside the application, which another user may have placed.
plovane_add_fuzzer(fuzz_updater_trial_record ${CMAKE_CURRENT_SOURCE_DIR}/updater_trial_record.cpp plovane_updater_core)
