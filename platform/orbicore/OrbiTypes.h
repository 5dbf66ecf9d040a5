#pragma once
// The string and container names of the SDK interfaces: plain aliases of the standard library,
// so a text or container crosses an SDK call without any copy or conversion.
//
//   orbi::strutf8 name = "photo.jpg";                  // UTF-8 bytes
//   orbistl::map<int, orbi::strutf8> info{{1, name}};
#include <deque>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orbi {
using strutf8 = std::string;  // UTF-8 text, also used for raw byte strings (keys, digests)
}  // namespace orbi

namespace orbistl {
template <class T, class A = std::allocator<T>>
using vector = std::vector<T, A>;
template <class T, class A = std::allocator<T>>
using list = std::list<T, A>;
template <class T, class A = std::allocator<T>>
using deque = std::deque<T, A>;
template <class K, class V, class C = std::less<K>>
using map = std::map<K, V, C>;
template <class K, class C = std::less<K>>
using set = std::set<K, C>;
template <class K, class V>
using unordered_map = std::unordered_map<K, V>;
template <class K>
using unordered_set = std::unordered_set<K>;
}  // namespace orbistl
