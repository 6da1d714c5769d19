// The serialization library has no support for intrusive pointers: one is
// written as the raw pointer it holds, and reading takes a reference to the
// object read. Shared by every archive of reference-counted objects.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_free.hpp>

namespace boost {
namespace serialization {

template <class Archive, class T>
void save(Archive& ar, const boost::intrusive_ptr<T>& p, const unsigned int) {
  T* raw = p.get();
  ar << boost::serialization::make_nvp("px", raw);
}

template <class Archive, class T>
void load(Archive& ar, boost::intrusive_ptr<T>& p, const unsigned int) {
  T* raw = nullptr;
  ar >> boost::serialization::make_nvp("px", raw);
  p.reset(raw);
}

template <class Archive, class T>
void serialize(Archive& ar, boost::intrusive_ptr<T>& p, const unsigned int version) {
  boost::serialization::split_free(ar, p, version);
}

}  // namespace serialization
}  // namespace boost
