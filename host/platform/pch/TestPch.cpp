// Owner of the test executables' precompiled header (see TestPch.h); compiles to nothing.
