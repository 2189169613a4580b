# run driver, phases, entry point.
