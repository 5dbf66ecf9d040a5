// Callbacks of the engine: shared handles to one callable that may track an owner object.
// A callback whose owner has gone is skipped instead of calling into a destroyed object.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace kalder {
namespace delegate {

// Holds one callable and, optionally, a weak reference to the object that owns the callback.
template <class F>
class Holder {
public:
    explicit Holder(F fn) : function_(std::make_shared<F>(std::move(fn))) {}

    template <class O>
    Holder(const std::shared_ptr<O>& owner, F fn)
        : function_(std::make_shared<F>(std::move(fn))),
          owner_(std::make_shared<std::weak_ptr<void>>(std::static_pointer_cast<void>(owner))) {}

    // Runs `fn` unless it is empty or the tracked owner has expired; the owner is held
    // strongly for the length of the call. Exceptions of `fn` pass through.
    bool call(const std::function<void()>& fn) const {
        if (!fn) return false;
        if (!owner_) {
            fn();
            return true;
        }
        if (owner_->expired()) return false;
        std::shared_ptr<void> strong = owner_->lock();
        if (!strong) return false;
        fn();
        return true;
    }

    const F& function() const { return *function_; }
    bool tracksOwner() const { return owner_ != nullptr; }

private:
    std::shared_ptr<F> function_;
    std::shared_ptr<std::weak_ptr<void>> owner_;
};

}  // namespace delegate

// A copyable callback; every copy calls the same holder. `Delegate<>` takes no argument.
template <class... A>
class Delegate {
public:
    using Function = std::function<void(A...)>;
    using HolderType = delegate::Holder<Function>;

    Delegate() = default;
    explicit Delegate(Function fn) : holder_(std::make_shared<HolderType>(std::move(fn))) {}
    template <class O>
    Delegate(const std::shared_ptr<O>& owner, Function fn)
        : holder_(std::make_shared<HolderType>(owner, std::move(fn))) {}
    explicit Delegate(std::shared_ptr<HolderType> holder) : holder_(std::move(holder)) {}

    // Calls the holder with copies of the arguments; false when nothing ran.
    bool operator()(A... args) const {
        if (!holder_) return false;
        const Function& fn = holder_->function();
        if (!fn) return false;
        Function copy = fn;
        return holder_->call([copy, args...]() { copy(args...); });
    }

    const std::shared_ptr<HolderType>& holder() const { return holder_; }
    explicit operator bool() const { return holder_ != nullptr; }

private:
    std::shared_ptr<HolderType> holder_;
};

template <>
inline bool Delegate<>::operator()() const {
    if (!holder_) return false;
    return holder_->call(holder_->function());
}

}  // namespace kalder
