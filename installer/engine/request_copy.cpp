/*
 * Turns request views into owned copies and back. TextCopier copies text into std::string or
 * Secret, and reports OutOfMemory when its refuse hook returns true or allocation throws. Each
 * copy function fills an Owned struct field by field and returns the first failure. Each view()
 * hands out views into that struct's own storage, so the Owned struct must outlive and stay
 * unchanged under every view taken from it.
 */
#include "installer/engine/request_copy.h"

#include <new>

namespace zox {

Result<std::string> TextCopier::text(std::string_view text) const {
  // An empty refuse function means no copy is ever refused.
  if (refuse && refuse()) return fail(Error::OutOfMemory);
  try {
    return std::string(text);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

Result<Secret> TextCopier::secret(std::string_view text) const {
  if (refuse && refuse()) return fail(Error::OutOfMemory);
  return Secret::from(text);
}

NetworkChoice OwnedNetworkChoice::view() const noexcept {
  // The returned views point into this object, so they dangle once it is destroyed or its strings
  // change.
  return {.mode = mode, .network_id = network_id, .wifi_passphrase = wifi_passphrase.view()};
}

InstallRequest OwnedInstallRequest::view() const noexcept {
  InstallRequest request;
  request.network = network.view();
  request.keymap = keymap;
  request.timezone = timezone;
  request.hostname = hostname;
  request.username = username;
  request.user_password = user_password.view();
  request.root_password = root_password.view();
  request.disk_id = disk_id;
  // With no passphrase, the field keeps InstallRequest's default.
  if (encryption_passphrase) request.encryption_passphrase = encryption_passphrase->view();
  request.region = region;
  request.plan_id = plan_id;
  request.free_space = free_space;
  request.boot_order = boot_order;
  request.voice_enabled = voice_enabled;
  return request;
}

ReviewRequest OwnedReviewRequest::view() const noexcept {
  ReviewRequest request = options;
  request.disk_id = disk_id;
  return request;
}

// A failure part-way leaves the copies made so far to their destructors,
// which wipe the secret ones.
Result<OwnedNetworkChoice> copy_network_choice(const TextCopier& copier, const NetworkChoice& choice) {
  OwnedNetworkChoice copy;
  copy.mode = choice.mode;
  // A wired choice leaves both fields empty, so its view carries empty text.
  if (choice.mode == NetworkMode::wifi) {
    copy.network_id = TRY(copier.text(choice.network_id));
    copy.wifi_passphrase = TRY(copier.secret(choice.wifi_passphrase));
  }
  return copy;
}

Result<OwnedInstallRequest> copy_install_request(const TextCopier& copier, const InstallRequest& request) {
  OwnedInstallRequest copy;
  copy.network = TRY(copy_network_choice(copier, request.network));
  copy.keymap = TRY(copier.text(request.keymap));
  copy.timezone = TRY(copier.text(request.timezone));
  copy.hostname = TRY(copier.text(request.hostname));
  copy.username = TRY(copier.text(request.username));
  copy.user_password = TRY(copier.secret(request.user_password));
  copy.root_password = TRY(copier.secret(request.root_password));
  copy.disk_id = TRY(copier.text(request.disk_id));
  if (request.encryption_passphrase) copy.encryption_passphrase = TRY(copier.secret(*request.encryption_passphrase));
  // These plain values are copied directly and cannot fail.
  copy.region = request.region;
  copy.plan_id = request.plan_id;
  copy.free_space = request.free_space;
  copy.boot_order = request.boot_order;
  copy.voice_enabled = request.voice_enabled;
  return copy;
}

Result<OwnedReviewRequest> copy_review_request(const TextCopier& copier, const ReviewRequest& request) {
  OwnedReviewRequest copy;
  copy.disk_id = TRY(copier.text(request.disk_id));
  // The copied options still view the caller's disk_id, so it is cleared; view() points it back at
  // the owned copy.
  copy.options = request;
  copy.options.disk_id = {};
  return copy;
}

}  // namespace zox
