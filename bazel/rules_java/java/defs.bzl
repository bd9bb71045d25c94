"""The Java rules that Bazel's own tools load from rules_java, forwarded to the native ones.

Bazel 4.2 names rules_java in its default WORKSPACE, to be downloaded; this stand-in keeps the
build offline. Nothing of ours is Java: these only have to load.
"""

def java_import(**attrs):
    native.java_import(**attrs)

def java_runtime(**attrs):
    native.java_runtime(**attrs)

def java_toolchain(**attrs):
    native.java_toolchain(**attrs)

def java_binary(**attrs):
    native.java_binary(**attrs)

def java_library(**attrs):
    native.java_library(**attrs)
