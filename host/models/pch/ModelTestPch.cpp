// Owner of the model tests' precompiled header (see ModelTestPch.h); compiles to nothing.
