# engine-sim: the bundled serving simulator (tools/engine-sim).
