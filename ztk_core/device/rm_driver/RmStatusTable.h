#pragma once

// The GPU driver's statuses, one row each: code, name, description. Every
// status constant and every text of tqstatusToString comes from this list,
// in this order (the lookup returns the first row of a code).
#define RM_STATUS_ROWS(X)                                                                                     \
    X(0x0, TQ_OK, "Success")                                                                                  \
    X(0xFFFF, TQ_ERR_GENERIC, "Failure: Generic Error")                                                       \
    X(0x1, TQ_ERR_BROKEN_FB, "Frame-Buffer broken")                                                           \
    X(0x2, TQ_ERR_BUFFER_TOO_SMALL, "Buffer passed in is too small")                                          \
    X(0x3, TQ_ERR_BUSY_RETRY, "System is busy, retry later")                                                  \
    X(0x4, TQ_ERR_CALLBACK_NOT_SCHEDULED, "The requested callback API not scheduled")                         \
    X(0x5, TQ_ERR_CARD_NOT_PRESENT, "Card not detected")                                                      \
    X(0x6, TQ_ERR_CYCLE_DETECTED, "Call cycle detected")                                                      \
    X(0x7, TQ_ERR_DMA_IN_USE, "Requested DMA is in use")                                                      \
    X(0x8, TQ_ERR_DMA_MEM_NOT_LOCKED, "Requested DMA memory is not locked")                                   \
    X(0x9, TQ_ERR_DMA_MEM_NOT_UNLOCKED, "Requested DMA memory is not unlocked")                               \
    X(0xA, TQ_ERR_DUAL_LINK_INUSE, "Dual-Link is in use")                                                     \
    X(0xB, TQ_ERR_ECC_ERROR, "Generic ECC error")                                                             \
    X(0xC, TQ_ERR_FIFO_BAD_ACCESS, "FIFO: Invalid access")                                                    \
    X(0xD, TQ_ERR_FREQ_NOT_SUPPORTED, "Requested frequency is not supported")                                 \
    X(0xE, TQ_ERR_GPU_DMA_NOT_INITIALIZED, "Requested DMA not initialized")                                   \
    X(0xF, TQ_ERR_GPU_IS_LOST, "GPU lost from the bus")                                                       \
    X(0x10, TQ_ERR_GPU_IN_FULLCHIP_RESET, "GPU currently in full-chip reset")                                 \
    X(0x11, TQ_ERR_GPU_NOT_FULL_POWER, "GPU not in full power")                                               \
    X(0x12, TQ_ERR_GPU_UUID_NOT_FOUND, "GPU UUID not found")                                                  \
    X(0x13, TQ_ERR_HOT_SWITCH, "System in hot switch")                                                        \
    X(0x14, TQ_ERR_I2C_ERROR, "I2C Error")                                                                    \
    X(0x15, TQ_ERR_I2C_SPEED_TOO_HIGH, "I2C Error: Speed too high")                                           \
    X(0x16, TQ_ERR_ILLEGAL_ACTION, "Current action is not allowed")                                           \
    X(0x17, TQ_ERR_IN_USE, "Generic busy error")                                                              \
    X(0x18, TQ_ERR_INFLATE_COMPRESSED_DATA_FAILED, "Failed to inflate compressed data")                       \
    X(0x19, TQ_ERR_INSERT_DUPLICATE_NAME, "Found a duplicate entry in the requested btree")                   \
    X(0x1A, TQ_ERR_INSUFFICIENT_RESOURCES, "Ran out of a critical resource, other than memory")               \
    X(0x1B, TQ_ERR_INSUFFICIENT_PERMISSIONS, "The requester does not have sufficient permissions")            \
    X(0x1C, TQ_ERR_INSUFFICIENT_POWER, "Generic Error: Low power")                                            \
    X(0x1D, TQ_ERR_INVALID_ACCESS_TYPE, "This type of access is not allowed")                                 \
    X(0x1E, TQ_ERR_INVALID_ADDRESS, "Address not valid")                                                      \
    X(0x1F, TQ_ERR_INVALID_ARGUMENT, "Invalid argument to call")                                              \
    X(0x20, TQ_ERR_INVALID_BASE, "Invalid base")                                                              \
    X(0x21, TQ_ERR_INVALID_CHANNEL, "Given channel-id not valid")                                             \
    X(0x22, TQ_ERR_INVALID_CLASS, "Given class-id not valid")                                                 \
    X(0x23, TQ_ERR_INVALID_CLIENT, "Given client not valid")                                                  \
    X(0x24, TQ_ERR_INVALID_COMMAND, "Command passed is not valid")                                            \
    X(0x25, TQ_ERR_INVALID_DATA, "Invalid data passed")                                                       \
    X(0x26, TQ_ERR_INVALID_DEVICE, "Current device is not valid")                                             \
    X(0x27, TQ_ERR_INVALID_DMA_SPECIFIER, "The requested DMA specifier is not valid")                         \
    X(0x28, TQ_ERR_INVALID_EVENT, "Invalid event occurred")                                                   \
    X(0x29, TQ_ERR_INVALID_FLAGS, "Invalid flags passed")                                                     \
    X(0x2A, TQ_ERR_INVALID_FUNCTION, "Called function is not valid")                                          \
    X(0x2B, TQ_ERR_INVALID_HEAP, "Heap corrupted")                                                            \
    X(0x2C, TQ_ERR_INVALID_INDEX, "Index invalid")                                                            \
    X(0x2D, TQ_ERR_INVALID_IRQ_LEVEL, "Requested IRQ level is not valid")                                     \
    X(0x2E, TQ_ERR_INVALID_LIMIT, "Generic Error: Invalid limit")                                             \
    X(0x2F, TQ_ERR_INVALID_LOCK_STATE, "Requested lock state not valid")                                      \
    X(0x30, TQ_ERR_INVALID_METHOD, "Requested method not valid")                                              \
    X(0x31, TQ_ERR_INVALID_OBJECT, "Object not valid")                                                        \
    X(0x32, TQ_ERR_INVALID_OBJECT_BUFFER, "Object buffer passed is not valid")                                \
    X(0x33, TQ_ERR_INVALID_OBJECT_HANDLE, "Object handle is not valid")                                       \
    X(0x34, TQ_ERR_INVALID_OBJECT_NEW, "New object is not valid")                                             \
    X(0x35, TQ_ERR_INVALID_OBJECT_OLD, "Old object is not valid")                                             \
    X(0x36, TQ_ERR_INVALID_OBJECT_PARENT, "Object parent is not valid")                                       \
    X(0x37, TQ_ERR_INVALID_OFFSET, "The offset passed is not valid")                                          \
    X(0x38, TQ_ERR_INVALID_OPERATION, "Requested operation is not valid")                                     \
    X(0x39, TQ_ERR_INVALID_OWNER, "Owner not valid")                                                          \
    X(0x3A, TQ_ERR_INVALID_PARAM_STRUCT, "Invalid structure parameter")                                       \
    X(0x3B, TQ_ERR_INVALID_PARAMETER, "At least one of the parameters passed is not valid")                   \
    X(0x3C, TQ_ERR_INVALID_PATH, "The requested path is not valid")                                           \
    X(0x3D, TQ_ERR_INVALID_POINTER, "Pointer not valid")                                                      \
    X(0x3E, TQ_ERR_INVALID_REGISTRY_KEY, "Found an invalid registry key")                                     \
    X(0x3F, TQ_ERR_INVALID_REQUEST, "Generic Error: Invalid request")                                         \
    X(0x40, TQ_ERR_INVALID_STATE, "Generic Error: Invalid state")                                             \
    X(0x41, TQ_ERR_INVALID_STRING_LENGTH, "The string length is not valid")                                   \
    X(0x42, TQ_ERR_INVALID_READ, "The requested read operation is not valid")                                 \
    X(0x43, TQ_ERR_INVALID_WRITE, "The requested write operation is not valid")                               \
    X(0x44, TQ_ERR_INVALID_XLATE, "The requested translate operation is not valid")                           \
    X(0x45, TQ_ERR_IRQ_NOT_FIRING, "Requested IRQ is not firing")                                             \
    X(0x46, TQ_ERR_IRQ_EDGE_TRIGGERED, "IRQ is edge triggered")                                               \
    X(0x47, TQ_ERR_MEMORY_TRAINING_FAILED, "Failed memory training sequence")                                 \
    X(0x48, TQ_ERR_MISMATCHED_SLAVE, "Slave mismatch")                                                        \
    X(0x49, TQ_ERR_MISMATCHED_TARGET, "Target mismatch")                                                      \
    X(0x4A, TQ_ERR_MISSING_TABLE_ENTRY, "Requested entry not found in the table")                             \
    X(0x4B, TQ_ERR_MODULE_LOAD_FAILED, "Failed to load the requested module")                                 \
    X(0x4C, TQ_ERR_MORE_DATA_AVAILABLE, "There is more data available")                                       \
    X(0x4D, TQ_ERR_MORE_PROCESSING_REQUIRED, "More processing required for the given call")                   \
    X(0x4E, TQ_ERR_MULTIPLE_MEMORY_TYPES, "Multiple memory types found")                                      \
    X(0x4F, TQ_ERR_NO_FREE_FIFOS, "No more free FIFOs found")                                                 \
    X(0x50, TQ_ERR_NO_INTR_PENDING, "No interrupt pending")                                                   \
    X(0x51, TQ_ERR_NO_MEMORY, "Out of memory")                                                                \
    X(0x52, TQ_ERR_NO_SUCH_DOMAIN, "Requested domain does not exist")                                         \
    X(0x53, TQ_ERR_NO_VALID_PATH, "Caller did not specify a valid path")                                      \
    X(0x54, TQ_ERR_NOT_COMPATIBLE, "Generic Error: Incompatible types")                                       \
    X(0x55, TQ_ERR_NOT_READY, "Generic Error: Not ready")                                                     \
    X(0x56, TQ_ERR_NOT_SUPPORTED, "Call not supported")                                                       \
    X(0x57, TQ_ERR_OBJECT_NOT_FOUND, "Requested object not found")                                            \
    X(0x58, TQ_ERR_OBJECT_TYPE_MISMATCH, "Specified objects do not match")                                    \
    X(0x59, TQ_ERR_OPERATING_SYSTEM, "Generic operating system error")                                        \
    X(0x5A, TQ_ERR_OTHER_DEVICE_FOUND, "Found other device instead of the requested one")                     \
    X(0x5B, TQ_ERR_OUT_OF_RANGE, "The specified value is out of bounds")                                      \
    X(0x5C, TQ_ERR_OVERLAPPING_SVM_COMMIT, "Overlapping unified virtual memory commit")                       \
    X(0x5D, TQ_ERR_PAGE_TABLE_NOT_AVAIL, "Requested page table not available")                                \
    X(0x5E, TQ_ERR_PID_NOT_FOUND, "Process-Id not found")                                                     \
    X(0x5F, TQ_ERR_PROTECTION_FAULT, "Protection fault")                                                      \
    X(0x60, TQ_ERR_RC_ERROR, "Generic RC error")                                                              \
    X(0x61, TQ_ERR_REJECTED_VBIOS, "Given Video BIOS rejected/invalid")                                       \
    X(0x62, TQ_ERR_RESET_REQUIRED, "Reset required")                                                          \
    X(0x63, TQ_ERR_STATE_IN_USE, "State in use")                                                              \
    X(0x64, TQ_ERR_SIGNAL_PENDING, "Signal pending")                                                          \
    X(0x65, TQ_ERR_TIMEOUT, "Call timed out")                                                                 \
    X(0x66, TQ_ERR_TIMEOUT_RETRY, "Call timed out, please retry later")                                       \
    X(0x67, TQ_ERR_TOO_MANY_PRIMARIES, "Too many primaries")                                                  \
    X(0x68, TQ_ERR_SVM_ADDRESS_IN_USE, "Unified virtual memory address range in use")                         \
    X(0x69, TQ_ERR_MAX_SESSION_LIMIT_REACHED, "Maximum number of sessions reached")                           \
    X(0x6A, TQ_ERR_LIB_RM_VERSION_MISMATCH, "Library version doesn't match driver version")                   \
    X(0x6B, TQ_ERR_PRIV_SEC_VIOLATION, "Priv security violation")                                             \
    X(0x6C, TQ_ERR_GPU_IN_DEBUG_MODE, "GPU currently in debug mode")                                          \
    X(0x6D, TQ_ERR_FEATURE_NOT_ENABLED, "Requested feature is not enabled")                                   \
    X(0x6E, TQ_ERR_RESOURCE_LOST, "Requested resource has been destroyed")                                    \
    X(0x6F, TQ_ERR_PMU_NOT_READY, "PMU is not ready or has not yet been initialized")                         \
    X(0x70, TQ_ERR_MCU_ERROR, "Microcontroller reported an error")                                            \
    X(0x71, TQ_ERR_FATAL_ERROR, "Fatal error, the GPU needs a reset")                                         \
    X(0x72, TQ_ERR_MEMORY_ERROR, "Memory error detected")                                                     \
    X(0x74, TQ_ERR_TQLINK_INIT_ERROR, "Tqlink Init Error")                                                    \
    X(0x75, TQ_ERR_TQLINK_CTRL_ERROR, "Tqlink Control Error")                                                 \
    X(0x76, TQ_ERR_TQLINK_CLOCK_ERROR, "Tqlink Clock Error")                                                  \
    X(0x77, TQ_ERR_TQLINK_TRAINING_ERROR, "Tqlink Training Error")                                            \
    X(0x78, TQ_ERR_TQLINK_CONFIGURATION_ERROR, "Tqlink Configuration Error")                                  \
    X(0x79, TQ_ERR_RISCV_ERROR, "Generic RISC-V assert or halt")                                              \
    X(0x7A, TQ_ERR_FABRIC_MANAGER_NOT_PRESENT, "Fabric Manager is not loaded")                                \
    X(0x7B, TQ_ERR_ALREADY_SIGNALLED, "Semaphore surface value already greater than requested")               \
    X(0x7C, TQ_ERR_QUEUE_TASK_SLOT_NOT_AVAILABLE, "PMU RPC error due to no queue slot available")             \
    X(0x7D, TQ_ERR_KEY_ROTATION_IN_PROGRESS, "Operation not allowed as key rotation is in progress")          \
    X(0x10001, TQ_WARN_HOT_SWITCH, "WARNING Hot switch")                                                      \
    X(0x10002, TQ_WARN_INCORRECT_PERFMON_DATA, "WARNING Incorrect performance monitor data")                  \
    X(0x10003, TQ_WARN_MISMATCHED_SLAVE, "WARNING Slave mismatch")                                            \
    X(0x10004, TQ_WARN_MISMATCHED_TARGET, "WARNING Target mismatch")                                          \
    X(0x10005, TQ_WARN_MORE_PROCESSING_REQUIRED, "WARNING More processing required for the call")             \
    X(0x10006, TQ_WARN_NOTHING_TO_DO, "WARNING Nothing to do")                                                \
    X(0x10007, TQ_WARN_NULL_OBJECT, "WARNING NULL object found")                                              \
    X(0x10008, TQ_WARN_OUT_OF_RANGE, "WARNING value out of range")
