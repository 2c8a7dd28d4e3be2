/*
 * Keeps the items in a std::vector behind the ISmartList interface, using int indices. Each method
 * works directly on the vector.
 */
#pragma once
// List of pointers it does not own. Not synchronised: every user guards it with a lock.

#include <algorithm>
#include <vector>

template <typename T>
class ISmartList {
public:
    virtual int Add(T item) = 0;
    virtual int GetCount() const = 0;
    virtual void Clear() = 0;
    virtual int GetAt(int index, T& out) const = 0;
    virtual T& At(int index) = 0;
    virtual void Remove(T item) = 0;
    virtual void RemoveAt(int index) = 0;
    virtual T& Item(int index) = 0;

protected:
    ~ISmartList() = default;
};

template <typename T>
class CSmartList : public ISmartList<T> {
public:
    int Add(T item) override
    {
        items.push_back(item);
        // Returns the new count, not the item's position, so the first Add returns 1. GetAt
        // returns the count too.
        return GetCount();
    }
    int GetCount() const override { return static_cast<int>(items.size()); }
    void Clear() override { items.clear(); }
    int GetAt(int index, T& out) const override
    {
        // GetAt, At and Item use vector::at, which throws std::out_of_range for a bad index.
        // RemoveAt instead ignores a bad index.
        out = items.at(static_cast<size_t>(index));
        return GetCount();
    }
    T& At(int index) override { return items.at(static_cast<size_t>(index)); }
    void Remove(T item) override
    {
        // Only the first equal entry is removed. A pointer that was added twice stays in the list
        // once.
        auto it = std::find(items.begin(), items.end(), item);
        if (it != items.end())
            items.erase(it);
    }
    void RemoveAt(int index) override
    {
        if (index >= 0 && index < GetCount())
            items.erase(items.begin() + index);
    }
    T& Item(int index) override { return At(index); }

private:
    std::vector<T> items;
};
