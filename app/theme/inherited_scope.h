#pragma once

// An attached property that a screen reads from the nearest ancestor that set it, the way values are
// handed down to everything below the item that provides them (the appearance below the root, the
// hub below the workspace page). Reading registers nothing; a binding is told again when the
// reader's own item moves to another parent.

#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>

namespace korva::theme {

template <class Attached, class Value> class InheritedScope {
public:
    explicit InheritedScope(QObject *owner) : _owner(owner) {}

    Value *own() const { return _value; }
    bool setOwn(Value *value)
    {
        if (_value == value)
            return false;
        _value = value;
        return true;
    }

    Value *resolve() const
    {
        if (_value)
            return _value;
        for (QObject *at = up(_owner); at; at = up(at)) {
            if (auto *scope = qobject_cast<Attached *>(qmlAttachedPropertiesObject<Attached>(at, false))) {
                if (Value *value = scope->_scope.own())
                    return value;
            }
        }
        return nullptr;
    }

    // Calls `changed` whenever the owner's item is given another parent.
    template <class F> void follow(F changed)
    {
        if (auto *item = qobject_cast<QQuickItem *>(_owner))
            QObject::connect(item, &QQuickItem::parentChanged, item, changed);
    }

private:
    static QObject *up(QObject *at)
    {
        if (auto *item = qobject_cast<QQuickItem *>(at)) {
            if (QQuickItem *parent = item->parentItem())
                return parent;
        }
        return at->parent();
    }

    QObject *_owner;
    QPointer<Value> _value;
};

} // namespace korva::theme
