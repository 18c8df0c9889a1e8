// The library's own instances of the subscription templates.
#include "lumo/subscription.hpp"

namespace lumo {

// Emits the non-template members defined by this point, called or not, so one that does not
// compile for json or void fails here.
template class subscription<json>;
template class subscription<void>;
// Instantiating subscription<json> emits no members of other templates it uses or inherits from,
// so the data templates are named separately.
template struct __implementation::_subscription_data_t_base<json, subscription<json>::Resolve,
                                                            subscription<json>::Starter>;
template struct __implementation::_subscription_data_t<json, subscription<json>::Resolve,
                                                       subscription<json>::Starter>;
template struct __implementation::_subscription_data_t_base<void, subscription<void>::Resolve,
                                                            subscription<void>::Starter>;
template struct __implementation::_subscription_data_t<void, subscription<void>::Resolve,
                                                       subscription<void>::Starter>;

}  // namespace lumo
