/*
 * Holds the texts of failed checks as constexpr character arrays, grouped by the area that raises
 * them. Nothing here formats or throws: a caller picks a text by name and turns it into the final
 * message itself. A plain sentence goes out as it stands, a text with fields takes its arguments
 * in left-to-right order, and an open-ended prefix has its detail appended. The array type does
 * not tell these shapes apart, so read the text before using it. Too few arguments make fmt fail,
 * while surplus ones are silently ignored.
 */
#pragma once
// Every fatal error text of the engine. They are fixed output: operators, their log
// searches and the tests match them word for word, so none is reworded. A text with
// {} fields is an fmt format string; one that ends in ": " or " on " is followed by the
// debug text of what was found.

namespace vorl::fatal_texts {

// Trees and their nodes
inline constexpr char kUnwrapNone[] = "called `Option::unwrap()` on a `None` value";
// The first two fields touch, so any separator must come inside the arguments. With both empty and
// the values 1 and 2, the first line ends at `failed` and the next two read `left: 1` and `right:
// 2`.
inline constexpr char kAssertEqFailed[] = "assertion `left == right` failed{}{}\n  left: {}\n right: {}";
inline constexpr char kCannotFindPidView[] = "cannot find pid {} in view_for_key, looking for key {} in tree";
// The spelling `Inf (inity)` is part of the fixed text.
inline constexpr char kHiBoundWithoutRightSibling[] =
    "if our hi bound is not Inf (inity), we should have a right sibling";
inline constexpr char kAssertUnsplitParentNone[] = "assertion failed: unsplit_parent.is_none()";
inline constexpr char kAssertParentMergingChildNone[] = "assertion failed: parent.merging_child.is_none()";
inline constexpr char kTryingDebugPrintEmpty[] = "trying to debug print empty index node";
// `{0}` appears twice but takes one argument: `self` gives `!(self.lo.is_empty() &&
// self.hi.is_empty())`. fmt rejects a string that mixes numbered and plain fields, so keep both
// numbered.
inline constexpr char kAssertLoEmptyHiEmpty[] = "assertion failed: !({0}.lo.is_empty() && {0}.hi.is_empty())";
inline constexpr char kAssertLoEmptyPrefixLen[] = "assertion failed: !({0}.lo.is_empty() && ({0}.prefix_len > 0))";
// Unlike the two texts above, this one has plain fields and needs the name passed twice. The rule
// is that a prefix cannot be longer than the bound it is taken from; equal lengths pass.
inline constexpr char kAssertLoLenPrefixLen[] = "assertion failed: {}.lo.len() >= {}.prefix_len as usize";
inline constexpr char kAssertHiLenPrefixLen[] = "assertion failed: {}.hi.len() >= {}.prefix_len as usize";
inline constexpr char kAssertSplitPointEmpty[] = "assertion failed: !split_point.is_empty()";
// New length first, old second. Equal lengths pass; 3 after 5 is a failure.
inline constexpr char kNewPrefixLengthGreater[] =
    "new prefix length {} should be greater than or equal to the old prefix length {}";
inline constexpr char kCouldNotFreeAllocatedPage[] = "could not free allocated page: ";
inline constexpr char kAssertNewPid0[] = "assertion failed: new_pid != 0";
inline constexpr char kTriedAttachParentSplitLeaf[] = "tried to attach a ParentSplit to a Leaf chain";
inline constexpr char kCalledAsMeta[] = "called as_meta on ";
// In Rust, a map's `insert` returns the value it displaced, so this assertion fails when the id
// was already present.
inline constexpr char kAssertTenantsInsertIdTree[] = "assertion failed: tenants.insert(id, tree).is_none()";
// Index first, then length, the reverse of kIndexOutBoundsLen. Index 5 on 3 elements is passed
// here as 5, 3.
inline constexpr char kRangeStartIndexOut[] = "range start index {} out of range for slice of length {}";
inline constexpr char kLeafPairKeyCalled[] = "leaf_pair_for_key called on index node";
// Together with the next text this states a half-open range: a key equal to `lo` belongs to the
// node, a key equal to `hi` does not.
inline constexpr char kAssertKeySelfLoRef[] = "assertion failed: key >= self.lo.as_ref()";
inline constexpr char kAssertKeySelfHiRef[] = "assertion failed: key < self.hi.as_ref()";
inline constexpr char kIndexNextNodeCalled[] = "index_next_node called on leaf";
inline constexpr char kFailedTraverseIndex[] = "failed to traverse index";
// This text and the next state the same range as the `as_ref` pair above, with the operands
// swapped. The wording differs, so the pairs are not interchangeable.
inline constexpr char kAssertSelfLoKey[] = "assertion failed: *self.lo <= *key";
inline constexpr char kAssertSelfHiKey[] = "assertion failed: *self.hi > *key";
inline constexpr char kSomehowLinkAppliedNode[] = "somehow a link was applied to a node after it was merged";
// Here `hi` is compared without its first `prefix_len` bytes, so the key must be in the same
// shortened form. With `hi` = `abcf` and a prefix of 2, the key is compared with `cf`.
inline constexpr char kAssertKeySelfHiSelf[] = "assertion failed: *key < self.hi[self.prefix_len as usize..]";
inline constexpr char kTriedSetValueIndex[] = "tried to Set a value to an index";
inline constexpr char kTriedAttachDelIndex[] = "tried to attach a Del to an Index chain";
inline constexpr char kAssertSelfMergingChildSome[] = "assertion failed: self.merging_child.is_some()";
inline constexpr char kParentMergeConfirmCalled[] = "parent_merge_confirm called on leaf data";
inline constexpr char kMergeIncompatibleData[] = "Can't merge incompatible Data!";
inline constexpr char kMergingChildMustLeftmost[] = "merging child must not be the leftmost child of its parent";
// This is the rule of epoch reclamation: a thread that saw the earlier merge may still be using
// the child, so reuse has to wait until that thread has unpinned.
inline constexpr char kSomehowMergingChildReused[] =
    "somehow the merging child was reused before all threads that witnessed its previous merge have left their epoch";
inline constexpr char kAssertSelfDataIndex[] = "assertion failed: !self.data.is_index()";
inline constexpr char kCallerResponsibleProvidingSegments[] =
    "caller is responsible for providing segments that contain the initial cur_lsn value or higher";
inline constexpr char kAssertHeaderLsnLsnMAX[] = "assertion failed: header.lsn != Lsn::MAX";
inline constexpr char kHeaderScanPoolCrashed[] = "thread pool should not crash";
// The node being merged away comes first, the node that receives it second.
inline constexpr char kMergeIntoNodeAlreadyMerging[] =
    "trying to merge {} into node {} which is already merging another child";
// The first two fields join without a space: a, b, c gives `a(b) on c`. The last value is a field,
// so nothing is appended after ` on `.
inline constexpr char kScanStepLimit[] = "fucked up tree traversal {}({}) on {}";
inline constexpr char kDuplicateSegmentLsn[] =
    "duplicate segment LSN {} detected at both {} and {}, one should have been zeroed out during recovery";

// Utilities
inline constexpr char kAssertSelfMuLockSwap[] = "assertion failed: self.mu.lock.swap(false, Release)";
// Bytes needed, bytes left, then the whole range: 8, 3, 64 reads `needs 8 bytes, 3 left of 64`.
inline constexpr char kEncoderRanPastRange[] = "encoder ran past its range: needs {} bytes, {} left of {}";
inline constexpr char kLeafKeysValuesDiffer[] = "leaf keys and values differ in length";
inline constexpr char kLeafTooLarge[] = "a leaf of {} entries and {} bytes is too large for its block";
inline constexpr char kIndexKeysPointersDiffer[] = "index keys and pointers differ in length";
inline constexpr char kAssertOldNull[] = "assertion failed: old.is_null()";
inline constexpr char kAssertUnlock[] = "assertion failed: unlock";
inline constexpr char kByteStringTooLarge[] = "byte string too large to allocate";
// Bytes wanted first, room left second.
inline constexpr char kEntryBlockFull[] = "entry block full: {} bytes do not fit in the {} left";
// The length comes before the offset. A slice of 10 bytes at 5 in a string of 12 is passed as 10,
// 5, 12, and fails because 5 + 10 = 15 exceeds 12.
inline constexpr char kSliceOutOfRange[] = "slice of {} bytes at {} out of range for a byte string of length {}";
inline constexpr char kFailedAllocateArc[] = "failed to allocate Arc";
// A prefix, to be followed by the error that was found. The next text is complete, since a value
// holds no error to print.
inline constexpr char kCalledValueError[] = "called value() on an error: ";
inline constexpr char kCalledErrorValue[] = "called error() on a value";

// Pages and the page cache
inline constexpr char kCalledAsNodeOnNonNode[] = "called as_node on non-Node: ";
inline constexpr char kCalledAsNodeMutOnNonNode[] = "called as_node_mut on non-Node: ";
inline constexpr char kCalledAsLinkOnNonLink[] = "called as_link on non-Link: ";
inline constexpr char kCalledAsCounter[] = "called as_counter on ";
inline constexpr char kBlobCalledInternalDisk[] = "blob called on Internal disk pointer";
inline constexpr char kFailedAllocateCriticalIO[] = "failed to allocate critical IO buffer";
inline constexpr char kAssertNextLsnLsnTry[] = "assertion failed: next_lsn >= Lsn::try_from(next_lid).unwrap()";
inline constexpr char kAssertSelfCapacitySEGHEADER[] = "assertion failed: self.capacity >= SEG_HEADER_LEN";
inline constexpr char kResLenHigherThan[] = "res_len of {} higher than buffer capacity {}";
// The second field starts a new line, so it can hold a long or multi-line description.
inline constexpr char kSealingSomethingNeverHave[] =
    "sealing something that should never have been claimed (iobuf lsn {})\n{}";
// Quotes both values in backticks, with a comma after the first, so its output differs from that
// of kAssertEqFailed and neither can replace the other.
inline constexpr char kAssertLidLsnCongruent[] = "assertion failed: `(left == right)`\n  left: `{}`,\n right: `{}`";
inline constexpr char kCreatedReservationUninitializedSlot[] = "created reservation for uninitialized slot";
inline constexpr char kAssertHeaderSealedHeader[] = "assertion failed: header::is_sealed(header)";
inline constexpr char kMarkIntervalCalledEmpty[] = "mark_interval called with an empty length at {}";
inline constexpr char kAssertLowHigh[] = "assertion failed: low <= high";
// The offset comes first, then the two ends of the interval: 2000, 512, 1023 reads `offset 2000`
// and `interval 512-1023`.
inline constexpr char kSomehowMarkedOffsetStable[] =
    "somehow, we marked offset {} stable while interval {}-{} had not yet been applied!";
inline constexpr char kMessageRefreshCrc32Message[] = "message_refresh_crc32 on a message whose header does not decode";
inline constexpr char kMessageRefreshCrc32Truncated[] = "message_refresh_crc32 on a truncated message";
inline constexpr char kNonReplacementUsedCas[] = "non-replacement used in cas_page: ";
// The zeros are literal and there are no fields: an inequality with zero fails only when the other
// side is zero too, so both values are known.
inline constexpr char kAssertLinkedLsnNonZero[] = "assertion failed: `(left != right)`\n  left: `0`,\n right: `0`";
inline constexpr char kUnreachable[] = "internal error: entered unreachable code";
inline constexpr char kExpectedFindExistingStack[] = "expected to find existing stack for re-allocated pid {}";
inline constexpr char kFailedReAllocatePid[] = "failed to re-allocate pid {} which contained unexpected state {}";
inline constexpr char kAllocationInstallFailed[] =
    "should always be able to install a new page during allocation, but failed for pid {}: {}";
inline constexpr char kPidDoubleFreed[] = "pid {} was double-freed";
inline constexpr char kRewritingPidFailedNo[] = "rewriting pid {} failed (no longer exists)";
inline constexpr char kExpectedPageMissingRewrite[] = "expected page missing in rewrite";
// The 256 is written into the text, so changing the checked minimum alone would make the message
// wrong.
inline constexpr char kPleaseConfigureCacheCapacity[] = "Please configure the cache capacity to be at least 256 bytes";
inline constexpr char kFlushingAlreadyFlushedReservation[] = "flushing already-flushed reservation!";
inline constexpr char kAssertHeaderNWritersCurrent[] = "assertion failed: header::n_writers(current_header) != 0";
inline constexpr char kSealedIobufAlreadyHandedOut[] = "sealed iobuf with lsn {} has already been handed to its write";
// Expected pid first, found pid second, as in the counter text below.
inline constexpr char kExpectMetaPageHave[] = "we expect the meta page to have pid {}, but it had pid {} instead";
inline constexpr char kExpectCounterHavePid[] = "we expect the counter to have pid {}, but it had pid {} instead";
// Unsigned subtraction in C++ wraps instead of failing, so the operands must be compared
// beforehand: 3 - 5 in 64 bits gives 18446744073709551614.
inline constexpr char kAttemptSubtractOverflow[] = "attempt to subtract with overflow";
inline constexpr char kAssertSelfFree[] = "assertion failed: self.is_free()";
inline constexpr char kCalledInactiveDraining[] = "called inactive_to_draining on ";
inline constexpr char kAssertLsnInactiveLsn[] = "assertion failed: lsn >= inactive.lsn";
inline constexpr char kCalledDrainingFree[] = "called draining_to_free on ";
inline constexpr char kAssertLsnOldLsn[] = "assertion failed: lsn >= old_lsn";
// Ends in a space after `segment`, so it is a prefix as well, although it has neither of the two
// usual endings.
inline constexpr char kCalledDeferFreeLsn[] = "called defer_free_lsn on segment ";
inline constexpr char kCalledInsertPid[] = "called insert_pid on ";
// The order is lsn, pid, segment. Swapped numbers would still format without complaint.
inline constexpr char kInsertPidSpecifiedLsn[] = "insert_pid specified lsn {} for pid {} in segment {}";
inline constexpr char kAssertActiveLsnReplacementLsn[] = "assertion failed: active.lsn <= replacement_lsn";
inline constexpr char kAssertLsnReplacementLsn[] = "assertion failed: *lsn <= replacement_lsn";
inline constexpr char kCalledRemovePidSegment[] = "called remove pid {} on Segment::Free";
inline constexpr char kCalledLsnSegmentFree[] = "called lsn on Segment::Free";
inline constexpr char kAssertPrevNone[] = "assertion failed: prev.is_none()";
// Differs from kHeaderScanPoolCrashed only in writing `threadpool` as one word. A search for one
// does not find the other, so do not fold them together.
inline constexpr char kTruncationPoolCrashed[] = "threadpool should not crash";
inline constexpr char kUnalignedLsnProvidedNext[] = "unaligned Lsn provided to next!";
// Lsn first, lid second. Equal values pass; lsn 512 with lid 1024 does not.
inline constexpr char kLsnAlwaysGreaterThan[] = "lsn {} should always be greater than or equal to lid {}";
inline constexpr char kSegmentSomehowReusedTime[] =
    "segment somehow got reused by the time a link was marked on it. expected lsn: {} actual: {}";
inline constexpr char kRemoveBlobCalledFree[] = "remove_blob called on a Free Segment";
inline constexpr char kAssertReplacementLsnSelfMax[] = "assertion failed: replacement_lsn <= self.max_stabilized_lsn";
inline constexpr char kFreedSegmentAboveCurrent[] =
    "freed a segment at {} above our current file tip {}, please report this bug!";
inline constexpr char kAssertSelfSegmentsIdxFree[] = "assertion failed: self.segments[idx].is_free()";
inline constexpr char kDoubleFreeSegmentOccurred[] = "double-free of a segment occurred";
inline constexpr char kNewLengthUnaligned[] = "new length must be io-buf-len aligned";
inline constexpr char kSomehowSegmentTruncatedBefore[] =
    "somehow segment {} was truncated before the previous truncation completed";
inline constexpr char kCalledActiveInactive[] = "called active_to_inactive on ";
inline constexpr char kAssertLsnActiveLsn[] = "assertion failed: lsn >= active.lsn";
inline constexpr char kNoEntryFoundKey[] = "no entry found for key";
inline constexpr char kAssertSegmentLidLid[] = "assertion failed: segment_lid != lid";
// The trailing space marks a prefix that needs the found state appended.
inline constexpr char kTriedRecoverPagestate[] = "tried to recover pagestate from a ";
inline constexpr char kExpectedRecoveredTipAbove[] =
    "expected recovered tip {} to be above max item in recovered free list {}";
inline constexpr char kAssertOverBlobThresholdBlob[] =
    "assertion failed: !(over_blob_threshold && blob_rewrite.is_some())";
// The bound is exclusive: 1 << 24 is 16777216, so 16777215 is the largest length that passes.
inline constexpr char kAssertLenBelow2To24[] = "assertion failed: len < (1 << 24)";
inline constexpr char kAssertHeaderNWritersClaimed[] = "assertion failed: header::n_writers(claimed) != 0";
// The opposite demand to kAssertHeaderSealedHeader: here the header must not be sealed yet.
inline constexpr char kAssertHeaderSealedClaimed[] = "assertion failed: !header::is_sealed(claimed)";
inline constexpr char kFuckedUpIobufLsn[] = "fucked up on iobuf with lsn {}\n{}";
inline constexpr char kAssertBufPtr1Len[] = "assertion failed: (*buf_ptr).1 >= at + len";
inline constexpr char kTryingSerializeHeaderItem[] =
    "trying to serialize header {} and item {} but there were buffer leftovers at the end";
// The largest lid that passes is 2^63 - 1, or 9223372036854775807.
inline constexpr char kLidMustFitSigned[] = "lid must fit a signed 64-bit value";
inline constexpr char kAssertSegStartSEGHEADER[] = "assertion failed: seg_start + SEG_HEADER_LEN as LogOffset <= lid";
inline constexpr char kTriedReadMessageRed[] = "tried to read a message from the red zone";
// The end of the read may equal the ceiling, because the comparison is `<=`.
inline constexpr char kAssertLidMessageOffsetLogOffset[] =
    "assertion failed: lid + message_offset as LogOffset <= ceiling";
// Only the size found is a field; the expected 8 is fixed.
inline constexpr char kBlobPointerBytesExpected[] = "blob pointer of {} bytes, expected 8";
inline constexpr char kBlobKindMismatch[] = "blob kind {} does not match the header kind {}";
inline constexpr char kTriedSerializeUninitialized[] = "tried to serialize ";
inline constexpr char kMoreThan255Frags[] = "should never have more than 255 frags";
// The second argument is the exponent, not the limit itself: 70 and 6 reads `higher than 2 ^ 6`, a
// limit of 64.
inline constexpr char kTryingAccessKeyHigher[] = "trying to access key of {}, which is higher than 2 ^ {}";
// Length first, index second: index 5 on 3 elements is passed as 3, 5.
inline constexpr char kIndexOutBoundsLen[] = "index out of bounds: the len is {} but the index is {}";
inline constexpr char kFailedDeserializeData[] = "failed to deserialize data: ";
inline constexpr char kUnwrapErr[] = "called `Result::unwrap()` on an `Err` value";
// The pointer stands between the two pids, so the order is expected, pointer, found. The segment
// number text below follows the same order.
inline constexpr char kExpectedPidPullPointer[] = "expected pid {} on pull of pointer {}, but got {} instead";
inline constexpr char kExpectedSegmentNumberPull[] =
    "expected segment number {} on pull of pointer {}, but got segment number {} instead";
// Ends in a field rather than a bare colon, so it must be formatted; appending to it would leave
// `{}` in the message.
inline constexpr char kUnexpectedPull[] = "unexpected pull: {}";
// Begins with the whole of kUnreachable, so a log search for that text finds this one too.
inline constexpr char kUnexpectedMessageKindCombination[] =
    "internal error: entered unreachable code: unexpected combination of PageId, LogKind, and blob status: ({}, {}, {})";

// Threads
inline constexpr char kFailedSpawnLogFlusher[] = "failed to spawn log flusher thread: ";

}  // namespace vorl::fatal_texts
