/*
 * Routes libetpan calls made by plain name through a table of function pointers when
 * KORVA_ETPAN_SONAME is defined; without it the names remain the library's own declarations. One
 * list of names shapes struct Calls and also drives the address lookup in etpan_calls.cpp, so the
 * two cannot drift apart. The macros at the end turn a use such as clist_new() into a call through
 * calls(). A new function needs both a list entry and its own macro. libetpan.h is included before
 * those macros exist, because they would otherwise rewrite its declarations.
 */
#pragma once

// libetpan and the TLS stack under it are loaded with the first mail protocol or MIME call rather
// than at start-up: together they are several milliseconds of the program's start, and most starts
// show no mail before the first frame. Every call goes through one table of addresses, resolved at
// once when the library is opened (no lazy binding, as everywhere in the program).

#include <libetpan/libetpan.h>

#if defined(KORVA_ETPAN_SONAME)

// clang-format off
#define KORVA_ETPAN_FUNCTIONS(X) \
    X(charconv_buffer) \
    X(charconv_buffer_free) \
    X(clist_free) \
    X(clist_insert_after) \
    X(clist_new) \
    X(mailesmtp_auth_sasl) \
    X(mailimap_append) \
    X(mailimap_capability) \
    X(mailimap_capability_data_free) \
    X(mailimap_fetch_att_free) \
    X(mailimap_fetch_att_new_body_peek_section) \
    X(mailimap_fetch_att_new_body_peek_section_partial) \
    X(mailimap_fetch_att_new_bodystructure) \
    X(mailimap_fetch_att_new_rfc822_size) \
    X(mailimap_fetch_att_new_uid) \
    X(mailimap_fetch_list_free) \
    X(mailimap_fetch_type_free) \
    X(mailimap_fetch_type_new_fetch_att_list_add) \
    X(mailimap_fetch_type_new_fetch_att_list_empty) \
    X(mailimap_flag_list_add) \
    X(mailimap_flag_list_free) \
    X(mailimap_flag_list_new_empty) \
    X(mailimap_flag_new_deleted) \
    X(mailimap_flag_new_flagged) \
    X(mailimap_flag_new_seen) \
    X(mailimap_free) \
    X(mailimap_has_extension) \
    X(mailimap_list) \
    X(mailimap_list_result_free) \
    X(mailimap_login) \
    X(mailimap_logout) \
    X(mailimap_new) \
    X(mailimap_search_key_free) \
    X(mailimap_search_key_new_uid) \
    X(mailimap_search_result_free) \
    X(mailimap_section_new) \
    X(mailimap_section_new_part) \
    X(mailimap_section_new_part_mime) \
    X(mailimap_section_part_new) \
    X(mailimap_select) \
    X(mailimap_set_add_single) \
    X(mailimap_set_free) \
    X(mailimap_set_new_empty) \
    X(mailimap_set_new_interval) \
    X(mailimap_set_new_single) \
    X(mailimap_set_timeout) \
    X(mailimap_socket_connect) \
    X(mailimap_socket_starttls_with_callback) \
    X(mailimap_ssl_connect_with_callback) \
    X(mailimap_store_att_flags_free) \
    X(mailimap_store_att_flags_new_add_flags_silent) \
    X(mailimap_store_att_flags_new_remove_flags_silent) \
    X(mailimap_uid_copy) \
    X(mailimap_uid_expunge) \
    X(mailimap_uid_fetch) \
    X(mailimap_uid_move) \
    X(mailimap_uid_search) \
    X(mailimap_uid_store) \
    X(mailimf_address_list_add_mb) \
    X(mailimf_address_list_new_empty) \
    X(mailimf_date_time_free) \
    X(mailimf_date_time_new) \
    X(mailimf_date_time_parse) \
    X(mailimf_fields_new_with_data_all) \
    X(mailimf_get_current_date) \
    X(mailimf_mailbox_list_add_mb) \
    X(mailimf_mailbox_list_new_empty) \
    X(mailmime_content_new_with_str) \
    X(mailmime_data_new) \
    X(mailmime_decoded_part_free) \
    X(mailmime_encoded_phrase_parse) \
    X(mailmime_fields_new_encoding) \
    X(mailmime_free) \
    X(mailmime_get_section_id) \
    X(mailmime_new_empty) \
    X(mailmime_new_message_data) \
    X(mailmime_param_new_with_data) \
    X(mailmime_parse) \
    X(mailmime_part_parse) \
    X(mailmime_section_free) \
    X(mailmime_set_imf_fields) \
    X(mailmime_smart_add_part) \
    X(mailmime_write_mem) \
    X(mailsmtp_data) \
    X(mailsmtp_data_message) \
    X(mailsmtp_free) \
    X(mailsmtp_mail) \
    X(mailsmtp_new) \
    X(mailsmtp_quit) \
    X(mailsmtp_rcpt) \
    X(mailsmtp_set_timeout) \
    X(mailsmtp_socket_connect) \
    X(mailsmtp_socket_starttls_with_callback) \
    X(mailsmtp_ssl_connect_with_callback) \
    X(mailstream_certificate_chain_free) \
    X(mailstream_feed_read_buffer) \
    X(mailstream_flush) \
    X(mailstream_get_certificate_chain) \
    X(mailstream_read_line_remove_eol) \
    X(mailstream_ssl_set_server_name) \
    X(mailstream_write) \
    X(mmap_string_free) \
    X(mmap_string_new)
// clang-format on

namespace korva::mail::etpan {

// One pointer per listed name, typed from the library's own declaration: for clist_free the macro
// yields `decltype(&::clist_free) clist_free;`. A changed signature in the library header changes
// the pointer type with it, and a name that header does not declare stops the build here.
struct Calls {
#define KORVA_ETPAN_MEMBER(name) decltype(&::name) name;
    KORVA_ETPAN_FUNCTIONS(KORVA_ETPAN_MEMBER)
#undef KORVA_ETPAN_MEMBER
};

// Opens the library on the first call; a library that cannot be opened ends the program with the
// loader's reason (the package depends on it, so only a broken installation gets there).
const Calls &calls();

} // namespace korva::mail::etpan

// Calls by name go through the table; the table's own file resolves the names.
#if !defined(KORVA_ETPAN_TABLE)
// clang-format off
#define charconv_buffer (::korva::mail::etpan::calls().charconv_buffer)
// These macros have no parameter list, so a name also works where only the function's address is
// wanted, such as a cleanup callback. The member name at the end is not expanded again, since a
// macro is not replaced inside its own expansion. Writing `::` before one of these names no longer
// compiles.
#define charconv_buffer_free (::korva::mail::etpan::calls().charconv_buffer_free)
// Frees the list cells, not the data they point to; owned contents have to be released before
// this.
#define clist_free (::korva::mail::etpan::calls().clist_free)
// libetpan's clist_append is itself a macro over this function, so appending also goes through the
// table.
#define clist_insert_after (::korva::mail::etpan::calls().clist_insert_after)
#define clist_new (::korva::mail::etpan::calls().clist_new)
#define mailesmtp_auth_sasl (::korva::mail::etpan::calls().mailesmtp_auth_sasl)
#define mailimap_append (::korva::mail::etpan::calls().mailimap_append)
#define mailimap_capability (::korva::mail::etpan::calls().mailimap_capability)
// Releases the result of mailimap_capability, which the caller owns.
#define mailimap_capability_data_free (::korva::mail::etpan::calls().mailimap_capability_data_free)
// Only for an attribute that has not been added to a fetch type; once added, it is freed together
// with that type.
#define mailimap_fetch_att_free (::korva::mail::etpan::calls().mailimap_fetch_att_free)
// PEEK reads a section without setting the \Seen flag, so fetching a body this way does not mark
// the message as read.
#define mailimap_fetch_att_new_body_peek_section (::korva::mail::etpan::calls().mailimap_fetch_att_new_body_peek_section)
// Takes an offset and a size as well, so a large part can be read in pieces. The server may return
// fewer bytes than asked at the end of the part.
#define mailimap_fetch_att_new_body_peek_section_partial (::korva::mail::etpan::calls().mailimap_fetch_att_new_body_peek_section_partial)
#define mailimap_fetch_att_new_bodystructure (::korva::mail::etpan::calls().mailimap_fetch_att_new_bodystructure)
#define mailimap_fetch_att_new_rfc822_size (::korva::mail::etpan::calls().mailimap_fetch_att_new_rfc822_size)
#define mailimap_fetch_att_new_uid (::korva::mail::etpan::calls().mailimap_fetch_att_new_uid)
// Releases the whole result list of a fetch, including the strings inside it; copy out what must
// outlive it.
#define mailimap_fetch_list_free (::korva::mail::etpan::calls().mailimap_fetch_list_free)
#define mailimap_fetch_type_free (::korva::mail::etpan::calls().mailimap_fetch_type_free)
// On success the fetch type owns the attribute; on an error code the caller still does.
#define mailimap_fetch_type_new_fetch_att_list_add (::korva::mail::etpan::calls().mailimap_fetch_type_new_fetch_att_list_add)
#define mailimap_fetch_type_new_fetch_att_list_empty (::korva::mail::etpan::calls().mailimap_fetch_type_new_fetch_att_list_empty)
#define mailimap_flag_list_add (::korva::mail::etpan::calls().mailimap_flag_list_add)
// Needed only while the caller owns the list: store flags built from it take it over and free it
// themselves.
#define mailimap_flag_list_free (::korva::mail::etpan::calls().mailimap_flag_list_free)
#define mailimap_flag_list_new_empty (::korva::mail::etpan::calls().mailimap_flag_list_new_empty)
#define mailimap_flag_new_deleted (::korva::mail::etpan::calls().mailimap_flag_new_deleted)
#define mailimap_flag_new_flagged (::korva::mail::etpan::calls().mailimap_flag_new_flagged)
#define mailimap_flag_new_seen (::korva::mail::etpan::calls().mailimap_flag_new_seen)
#define mailimap_free (::korva::mail::etpan::calls().mailimap_free)
// Looks in the capability list the session already holds and sends nothing, so the answer is only
// as fresh as that list.
#define mailimap_has_extension (::korva::mail::etpan::calls().mailimap_has_extension)
// IMAP mailbox names are traditionally sent in modified UTF-7, so non-ASCII names need converting
// in both directions.
#define mailimap_list (::korva::mail::etpan::calls().mailimap_list)
#define mailimap_list_result_free (::korva::mail::etpan::calls().mailimap_list_result_free)
#define mailimap_login (::korva::mail::etpan::calls().mailimap_login)
#define mailimap_logout (::korva::mail::etpan::calls().mailimap_logout)
#define mailimap_new (::korva::mail::etpan::calls().mailimap_new)
#define mailimap_search_key_free (::korva::mail::etpan::calls().mailimap_search_key_free)
// The key takes over the set, so freeing the key frees the set too; freeing both would be a double
// free.
#define mailimap_search_key_new_uid (::korva::mail::etpan::calls().mailimap_search_key_new_uid)
#define mailimap_search_result_free (::korva::mail::etpan::calls().mailimap_search_result_free)
#define mailimap_section_new (::korva::mail::etpan::calls().mailimap_section_new)
#define mailimap_section_new_part (::korva::mail::etpan::calls().mailimap_section_new_part)
#define mailimap_section_new_part_mime (::korva::mail::etpan::calls().mailimap_section_new_part_mime)
// Takes a list of heap-allocated part numbers and owns it afterwards. Part 2.1 is the list 2, 1.
#define mailimap_section_part_new (::korva::mail::etpan::calls().mailimap_section_part_new)
// UIDs and the UID commands below refer to the mailbox selected last, so a session that switches
// folders must select again before using them.
#define mailimap_select (::korva::mail::etpan::calls().mailimap_select)
#define mailimap_set_add_single (::korva::mail::etpan::calls().mailimap_set_add_single)
#define mailimap_set_free (::korva::mail::etpan::calls().mailimap_set_free)
#define mailimap_set_new_empty (::korva::mail::etpan::calls().mailimap_set_new_empty)
// An upper bound of 0 stands for `*`: 5 and 0 give `5:*`. IMAP always matches the newest message
// for such a range, so the reply may hold a UID below 5.
#define mailimap_set_new_interval (::korva::mail::etpan::calls().mailimap_set_new_interval)
#define mailimap_set_new_single (::korva::mail::etpan::calls().mailimap_set_new_single)
#define mailimap_set_timeout (::korva::mail::etpan::calls().mailimap_set_timeout)
// A successful connect reports whether the session is already authenticated, with codes other than
// MAILIMAP_NO_ERROR; comparing with that value alone would take success for failure.
#define mailimap_socket_connect (::korva::mail::etpan::calls().mailimap_socket_connect)
// Capabilities learned before the TLS upgrade must be discarded and asked for again afterwards.
#define mailimap_socket_starttls_with_callback (::korva::mail::etpan::calls().mailimap_socket_starttls_with_callback)
// The callback runs before the handshake, which makes it the place to configure the TLS context.
#define mailimap_ssl_connect_with_callback (::korva::mail::etpan::calls().mailimap_ssl_connect_with_callback)
#define mailimap_store_att_flags_free (::korva::mail::etpan::calls().mailimap_store_att_flags_free)
// The silent forms ask the server not to echo the new flags, so the caller updates its own copy
// once the command succeeds.
#define mailimap_store_att_flags_new_add_flags_silent (::korva::mail::etpan::calls().mailimap_store_att_flags_new_add_flags_silent)
#define mailimap_store_att_flags_new_remove_flags_silent (::korva::mail::etpan::calls().mailimap_store_att_flags_new_remove_flags_silent)
#define mailimap_uid_copy (::korva::mail::etpan::calls().mailimap_uid_copy)
// Removes only messages that are in the set and flagged \Deleted, where a plain EXPUNGE would
// remove every flagged one. It needs the UIDPLUS extension.
#define mailimap_uid_expunge (::korva::mail::etpan::calls().mailimap_uid_expunge)
#define mailimap_uid_fetch (::korva::mail::etpan::calls().mailimap_uid_fetch)
// Needs the MOVE extension; without it a move is made of a copy, the \Deleted flag and an expunge.
#define mailimap_uid_move (::korva::mail::etpan::calls().mailimap_uid_move)
#define mailimap_uid_search (::korva::mail::etpan::calls().mailimap_uid_search)
#define mailimap_uid_store (::korva::mail::etpan::calls().mailimap_uid_store)
// The list takes over the name and address strings, so they must be heap copies made with malloc.
#define mailimf_address_list_add_mb (::korva::mail::etpan::calls().mailimf_address_list_add_mb)
#define mailimf_address_list_new_empty (::korva::mail::etpan::calls().mailimf_address_list_new_empty)
#define mailimf_date_time_free (::korva::mail::etpan::calls().mailimf_date_time_free)
// The zone is the decimal reading of its written form, not minutes: +0530 is passed as 530 and
// -0200 as -200.
#define mailimf_date_time_new (::korva::mail::etpan::calls().mailimf_date_time_new)
// Starts at the index passed by pointer and moves it past what was parsed, so the index must be
// set before the call.
#define mailimf_date_time_parse (::korva::mail::etpan::calls().mailimf_date_time_parse)
// This variant takes the date and message id from the caller instead of generating them.
#define mailimf_fields_new_with_data_all (::korva::mail::etpan::calls().mailimf_fields_new_with_data_all)
#define mailimf_get_current_date (::korva::mail::etpan::calls().mailimf_get_current_date)
#define mailimf_mailbox_list_add_mb (::korva::mail::etpan::calls().mailimf_mailbox_list_add_mb)
#define mailimf_mailbox_list_new_empty (::korva::mail::etpan::calls().mailimf_mailbox_list_new_empty)
#define mailmime_content_new_with_str (::korva::mail::etpan::calls().mailmime_content_new_with_str)
#define mailmime_data_new (::korva::mail::etpan::calls().mailmime_data_new)
// Text decoded by mailmime_part_parse goes back through this function, not through free().
#define mailmime_decoded_part_free (::korva::mail::etpan::calls().mailmime_decoded_part_free)
#define mailmime_encoded_phrase_parse (::korva::mail::etpan::calls().mailmime_encoded_phrase_parse)
#define mailmime_fields_new_encoding (::korva::mail::etpan::calls().mailmime_fields_new_encoding)
// Frees the whole tree below the given node, so parts already attached to it must not be freed
// separately.
#define mailmime_free (::korva::mail::etpan::calls().mailmime_free)
#define mailmime_get_section_id (::korva::mail::etpan::calls().mailmime_get_section_id)
#define mailmime_new_empty (::korva::mail::etpan::calls().mailmime_new_empty)
#define mailmime_new_message_data (::korva::mail::etpan::calls().mailmime_new_message_data)
#define mailmime_param_new_with_data (::korva::mail::etpan::calls().mailmime_param_new_with_data)
// The resulting tree points into the message buffer, which must stay alive and unchanged as long
// as the tree is used.
#define mailmime_parse (::korva::mail::etpan::calls().mailmime_parse)
#define mailmime_part_parse (::korva::mail::etpan::calls().mailmime_part_parse)
#define mailmime_section_free (::korva::mail::etpan::calls().mailmime_section_free)
#define mailmime_set_imf_fields (::korva::mail::etpan::calls().mailmime_set_imf_fields)
// A message takes its first part as its body; when that body is a single part, adding a second
// wraps both in multipart/mixed.
#define mailmime_smart_add_part (::korva::mail::etpan::calls().mailmime_smart_add_part)
#define mailmime_write_mem (::korva::mail::etpan::calls().mailmime_write_mem)
// Follows MAIL and at least one accepted RCPT; the message text is sent by mailsmtp_data_message
// only after the server agrees to this.
#define mailsmtp_data (::korva::mail::etpan::calls().mailsmtp_data)
#define mailsmtp_data_message (::korva::mail::etpan::calls().mailsmtp_data_message)
#define mailsmtp_free (::korva::mail::etpan::calls().mailsmtp_free)
#define mailsmtp_mail (::korva::mail::etpan::calls().mailsmtp_mail)
#define mailsmtp_new (::korva::mail::etpan::calls().mailsmtp_new)
#define mailsmtp_quit (::korva::mail::etpan::calls().mailsmtp_quit)
#define mailsmtp_rcpt (::korva::mail::etpan::calls().mailsmtp_rcpt)
#define mailsmtp_set_timeout (::korva::mail::etpan::calls().mailsmtp_set_timeout)
#define mailsmtp_socket_connect (::korva::mail::etpan::calls().mailsmtp_socket_connect)
#define mailsmtp_socket_starttls_with_callback (::korva::mail::etpan::calls().mailsmtp_socket_starttls_with_callback)
#define mailsmtp_ssl_connect_with_callback (::korva::mail::etpan::calls().mailsmtp_ssl_connect_with_callback)
#define mailstream_certificate_chain_free (::korva::mail::etpan::calls().mailstream_certificate_chain_free)
#define mailstream_feed_read_buffer (::korva::mail::etpan::calls().mailstream_feed_read_buffer)
// Writes are buffered, so a command has to be flushed before its reply is read, or both sides
// wait.
#define mailstream_flush (::korva::mail::etpan::calls().mailstream_flush)
// The returned chain belongs to the caller and is released with mailstream_certificate_chain_free.
#define mailstream_get_certificate_chain (::korva::mail::etpan::calls().mailstream_get_certificate_chain)
#define mailstream_read_line_remove_eol (::korva::mail::etpan::calls().mailstream_read_line_remove_eol)
// The name is sent in the first handshake message, so it has to be set before the handshake
// starts.
#define mailstream_ssl_set_server_name (::korva::mail::etpan::calls().mailstream_ssl_set_server_name)
#define mailstream_write (::korva::mail::etpan::calls().mailstream_write)
// Releases the string together with its buffer, so pointers taken from its `str` field end here.
#define mmap_string_free (::korva::mail::etpan::calls().mmap_string_free)
#define mmap_string_new (::korva::mail::etpan::calls().mmap_string_new)
// clang-format on
#endif

#endif
