#pragma once

// One of this layer's process-wide settings changed for one scope: `held_output_limit`,
// `use_control_groups`. The setting is read and replaced when the scope begins and given back
// when it ends, so that a run inside another process (the project's own tests run the harness
// in theirs) leaves the process's setting as it found it.
namespace testkit {

template <class Value>
class scoped_setting {
  public:
    using getter = Value (*)() noexcept;
    using setter = void (*)(Value) noexcept;

    scoped_setting(getter get, setter set, Value value) noexcept : set_(set), previous_(get()) {
        set_(value);
    }
    ~scoped_setting() { set_(previous_); }
    scoped_setting(const scoped_setting&) = delete;
    scoped_setting& operator=(const scoped_setting&) = delete;

  private:
    setter set_;
    Value previous_;
};

}  // namespace testkit
