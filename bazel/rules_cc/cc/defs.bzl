"""The C++ rules that Bazel's own tools load from rules_cc, forwarded to the native ones.

Bazel 4.2 names rules_cc in its default WORKSPACE, to be downloaded; this stand-in keeps the
build offline. The native rules are what rules_cc of that time forwarded to as well.
"""

def cc_library(**attrs):
    native.cc_library(**attrs)

def cc_binary(**attrs):
    native.cc_binary(**attrs)

def cc_test(**attrs):
    native.cc_test(**attrs)

def cc_toolchain(**attrs):
    native.cc_toolchain(**attrs)

def cc_toolchain_suite(**attrs):
    native.cc_toolchain_suite(**attrs)
